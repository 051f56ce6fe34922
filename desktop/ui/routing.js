// Screens: one hidden section each, one shown at a time, never destroyed.
import { uiState } from "./state.js";

const screens = new Map();

export const registerScreen = (id, handlers = {}) => { screens.set(id, handlers); };
export const registeredScreens = () => [...screens.values()];
export const currentScreen = () => screens.get(uiState.screen) ?? {};

const shownHeading = (section) => [...section.querySelectorAll("[data-screen-heading]")].find((h) => h.getClientRects().length > 0) ?? null;

// A screen is a main landmark named by the heading it shows now (the PIN
// entry and the manager's views swap theirs).
export function nameScreen(section = document.getElementById("screen-" + uiState.screen)) {
  if (!section) return null;
  const heading = shownHeading(section);
  if (heading && heading.id) section.setAttribute("aria-labelledby", heading.id);
  return heading;
}

export function showScreen(id, options = {}) {
  const leaving = currentScreen();
  if (typeof leaving.leave === "function") leaving.leave();
  uiState.screen = id;
  let shown = null;
  for (const section of document.querySelectorAll(".screen")) {
    section.hidden = section.id !== "screen-" + id;
    if (!section.hidden) shown = section;
  }
  const entering = screens.get(id) ?? {};
  if (typeof entering.enter === "function") entering.enter(options);
  // enter may have gone on to another screen.
  if (uiState.screen !== id || !shown) return;
  const heading = nameScreen(shown);
  // A screen that gives the focus to a control of its own keeps that;
  // otherwise the new screen's heading takes it, so the change is heard (or
  // the part that holds a heading drawn anew at each change, as the guide's
  // panel does).
  const target = shown.querySelector("[data-screen-focus]") ?? heading;
  const active = document.activeElement;
  const kept = active && shown.contains(active) && active.getClientRects().length > 0;
  if (target && !kept) target.focus();
}
