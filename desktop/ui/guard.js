// The busy guard: a button does one job at a time, and a keyed job runs
// once however many buttons start it.
const running = new Set();
let runningListener = null;

export const onRunningChange = (listener) => { runningListener = listener; };
export const isRunning = (key) => running.has(key);
export const runningKeys = () => [...running].sort();

export async function runGuarded(button, work, key) {
  if ((button && button.disabled) || (key !== undefined && key !== null && running.has(key))) return undefined;
  const keyed = key !== undefined && key !== null;
  if (keyed) running.add(key);
  if (button) {
    button.disabled = true;
    button.setAttribute("aria-busy", "true");
  }
  try {
    return await work();
  } finally {
    if (button) {
      button.disabled = false;
      button.removeAttribute("aria-busy");
    }
    if (keyed) running.delete(key);
    if (runningListener) runningListener();
  }
}

export const guarded = (handler, key) => (event) => runGuarded(event.currentTarget, () => handler(event), key);
