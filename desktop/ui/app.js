// The front end's start, until its screens arrive: it tells the log that the
// page is up and says so on the page.
const shell = window.velmoraShell;
const status = document.getElementById("status");
shell
  .invoke("log_ui", { level: "info", message: "front end started" })
  .then(() => { status.textContent = "Velmora for PC is running."; })
  .catch((error) => { status.textContent = "The shell did not answer: " + JSON.stringify(error); });
