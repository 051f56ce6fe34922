// The test page's start: one log_ui call, and a second one that reports
// the first one's answer, so a test can see both reach the log.
const shell = window.velmoraShell;
const status = document.getElementById("status");
shell
  .invoke("log_ui", { level: "info", message: "test page loaded" })
  .then((answer) => shell.invoke("log_ui", { level: "info", message: "log_ui answered " + JSON.stringify(answer) }))
  .then(() => { status.textContent = "ready"; })
  .catch((error) => { status.textContent = "failed: " + JSON.stringify(error); });
