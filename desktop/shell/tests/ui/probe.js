// Each of these must be refused by the content policy.
window.probeRan = true;
fetch("http://127.0.0.1:9/foreign").catch(() => {});
document.getElementById("form").submit();
