// Screens in page tests: entering one, and screens built elsewhere standing
// in as recorders of how they were entered (window.routes).
export const enterScreen = (page, id, options) => page.evaluate(async ([i, o]) => (await import("/routing.js")).showScreen(i, o), [id, options]);

export async function recordRoutes(page, ids) {
  await page.evaluate(async (list) => {
    const { registerScreen } = await import("/routing.js");
    window.routes = [];
    for (const id of list) registerScreen(id, { enter: (options) => window.routes.push({ id, options }) });
  }, ids);
}

export const helpSettled = (page) => page.waitForFunction(() => document.querySelector("#helpPoints") && !document.querySelector("#helpBody .checking"));
