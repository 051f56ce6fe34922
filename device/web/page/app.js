// The device's web page.
document.getElementById("app").textContent = "Velmora";
