// The few answers the recorder gives for commands this backend does not
// have yet, in the shapes the commands will answer with.
export const APP_INFO = (os = "linux") => ({
  value: { version: "0.1.1", vornPackage: { version: "0.3.7", size: 2345678 }, olvoPlugins: [], os },
});
export const NO_UPDATE = { value: null };
export const SETTINGS = (settings) => ({ value: { language: null, ...settings } });

// What a page needs to start quietly: settings_get, app_info, update_check.
export const startAnswers = ({ settings = {}, os = "linux", update = NO_UPDATE } = {}) => ({
  settings_get: SETTINGS(settings), app_info: APP_INFO(os), update_check: update,
});
