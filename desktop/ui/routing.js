// Screens: one hidden section each, one shown at a time, never destroyed.
import { uiState } from "./state.js";

const screens = new Map();

export const registerScreen = (id, handlers = {}) => { screens.set(id, handlers); };
export const registeredScreens = () => [...screens.values()];
export const currentScreen = () => screens.get(uiState.screen) ?? {};

export function showScreen(id, options = {}) {
  const leaving = currentScreen();
  if (typeof leaving.leave === "function") leaving.leave();
  uiState.screen = id;
  for (const section of document.querySelectorAll(".screen")) section.hidden = section.id !== "screen-" + id;
  const entering = screens.get(id) ?? {};
  if (typeof entering.enter === "function") entering.enter(options);
}
