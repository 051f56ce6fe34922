// The text module: the language in use, texts by key with placeholders and
// plural forms, the page's marked elements, and sizes, dates and quotes in
// the language. English lives here; every other language is a module of its
// own beside this one ("<code>.js", `export default { key: text, ... }`),
// loaded the first time it is chosen and kept.

export const LANGUAGES = Object.freeze([
  { code: "cs", name: "Čeština" },
  { code: "de", name: "Deutsch" },
  { code: "en", name: "English" },
  { code: "es", name: "Español" },
  { code: "fr", name: "Français" },
  { code: "it", name: "Italiano" },
  { code: "pl", name: "Polski" },
  { code: "ru", name: "Русский" },
].map(Object.freeze));

const CODES = LANGUAGES.map((l) => l.code);

// Opening and closing marks; French keeps a no-break space on the inside.
export const QUOTES = Object.freeze({
  cs: ["„", "“"], de: ["„", "“"], en: ["“", "”"], es: ["«", "»"],
  fr: ["«\u00a0", "\u00a0»"], it: ["«", "»"], pl: ["„", "”"], ru: ["«", "»"],
});

// The plural categories each table's counted texts carry.
export const PLURAL_CATEGORIES = Object.freeze({
  cs: ["one", "few", "many", "other"], de: ["one", "other"], en: ["one", "other"],
  es: ["one", "many", "other"], fr: ["one", "many", "other"], it: ["one", "many", "other"],
  pl: ["one", "few", "many", "other"], ru: ["one", "few", "many", "other"],
});

const UNITS = ["byte", "kilobyte", "megabyte", "gigabyte", "terabyte"];

// Texts the user sees, English. A counted text is a record by plural category.
export const EN = {
  "common.back": "Back",
  "common.next": "Continue",
  "common.cancel": "Cancel",
  "common.saved": "Saved.",
  "common.home": "Home",
  "common.loading": "Loading…",
  "common.free": "{size} free",
  "common.freeOf": "{free} free of {total}",
  "common.nameVersion": "{name} {version}",
  "common.retry": "Try again",
  "common.details": "Details",

  "lang.label": "Language",
  "lang.auto": "Automatic (system language)",

  "start.eyebrow": "Velmora for PC",
  "start.title": "Plugins for your MPC, without the hassle.",
  "start.lead": "Choose what you want to do. You can come back here at any time.",
  "start.connectTitle": "Velmora is already on my MPC",
  "start.connectText": "Connect to it over Wi-Fi and manage its plugins from here.",
  "start.connectBtn": "Connect",
  "start.installTitle": "Install Velmora on the MPC",
  "start.installText": "Put Velmora on the MPC with the USB cable, step by step. It takes about ten minutes.",
  "start.installBtn": "Start the guide",
  "start.firstRun": "First start",
  "start.checking": "Looking for your MPC…",
  "start.cableManage": "Manage plugins by cable",
  "start.github": "Get a plugin from GitHub",
  "start.unreachable": "Your MPC at {host} does not answer over Wi-Fi.",
  "start.resume": "You were in the middle of the install guide (step: {step}).",
  "start.resumeBtn": "Continue the guide",

  "guide.eyebrowVorn": "Install Velmora",
  "guide.stepOf": "Step {step} of {total}",
  "guide.steps": "Steps of the guide",
  "guide.yourMpc": "Your MPC",
  "guide.resumed": "Welcome back. The guide goes on where you left it; the drive is checked again first.",

  "step.connect": "Connect the MPC",
  "step.install": "Install",
  "step.eject": "Eject safely",
  "step.enable": "Turn on external plugins",
  "step.launch": "Add Velmora",
  "step.standalone": "Tap STANDALONE",
  "step.play": "Play",
  "step.prepare": "Before you start",

  "s1.title": "Connect the MPC to this computer",
  "s1.i1": "Switch the MPC on and wait until it has started.",
  "s1.i2": "Connect it to this computer with its USB cable.",
  "s1.i3": "Choose Computer.",
  "s1.alt": "No cable at hand? You can also put the MPC's SD card or USB stick into this computer and install onto it.",
  "s1.drives": "Drives",
  "s1.watching": "Watching for drives…",
  "s1.otherDrives": { one: "{count} other drive cannot be used", other: "{count} other drives cannot be used" },
  "s1.none": "No drive of the MPC was found yet.",
  "s1.help": "Velmora looks for new drives all the time. Check these:",
  "s1.help1": "The MPC is switched on and shows CONTROLLER MODE.",
  "s1.help2": "The USB cable carries data: some cables only charge.",
  "s1.help3": "The cable is in the MPC's computer port, not in a USB host port.",
  "s1.help4Win": "The drive shows up in File Explorer. If it does not, try another USB port on the computer.",
  "s1.pick": "Choose the drive to install onto.",
  "s1.help4Mac": "The drive shows up in the Finder. If it does not, try another USB port on the Mac.",
  "s1.help4Linux": "The drive shows up in the file manager. If it does not, try another USB port on the computer.",
  "s1.installOn": "Install on {drive}",
  "s1.i4": "Tap CONTROLLER MODE. The MPC now shows its drives to this computer.",
  "s1.stateFound": "{device} is connected by USB. Choose its drive below.",
  "s1.stateFoundCard": "A drive of the MPC is in this computer. Choose it below.",
  "s1.stateNoDrive": "{device} is connected, but this computer sees none of its drives.",
  "s1.needMedia": "Plugins go onto an SD card or USB stick in the MPC, or onto its internal drive. Put a card or stick into the MPC if it has none.",
  "s1.mediaFormat": "The card or stick must be formatted as exFAT or FAT32.",
  "s1.stateNotSeen": "This computer does not see an MPC on USB yet.",
  "s1.tipsTitle": "Tips:",
  "s1.tipPortMpc": "Use the USB port on the MPC that is marked for the computer.",
  "s1.tipReplug": "Unplug the cable and plug it in again.",
  "s1.keepGo": "Keep it and continue",
  "s1.updateOn": "Update on {drive}",
  "s1.vornOlder": "This drive has Velmora {version}. This app brings {bundled}: install the new version.",
  "s1.vornElsewhere": "Velmora {version} is already on another drive of the MPC: {drive}.",
  "s1.vornThere": "Velmora {version} is already on this drive (this app brings {bundled}).",
  "s1.vornKeep": "You can keep it and go on, or install it again.",
  "s1.vornReinstall": "Install again",
  "s1.fsCannot": "The MPC cannot read {drive}: it is formatted as {fs}. Use a card or stick formatted as exFAT or FAT32.",
  "s1.lowSpace": "{drive} has only {free} free; {needed} are needed.",
  "s1.blockedLocked": "{drive} is read-only.",
  "s1.blockedLockedMpc": "The MPC offers this drive read-only. Eject it on the MPC, then connect it again in CONTROLLER MODE.",
  "s1.blockedLockedPc": "Is the SD card's lock switch on? Slide it up, away from “Lock”, and put the card in again.",
  "s1.blockedNtfs": "{drive} is formatted as NTFS, which this computer cannot write.",
  "s1.blockedNtfsFix": "Use a card or stick formatted as exFAT, or copy its files away and format it as exFAT.",
  "s1.repairWin": "If Windows offers to scan and fix the drive, close that message: the drive is fine.",
  "s1.noFormat": "Do not format a drive that holds your projects or samples: formatting erases everything on it.",
  "s1.waitDrive": "Waiting for a drive of the MPC.",
  "s1.lowSpaceHint": "{drive} is almost full.",
  "s1.howConnect": "How do I connect the MPC?",

  "kind.mpc": "MPC drive",
  "kind.removable": "Removable drive",
  "kind.refused": "Cannot be used",
  "kind.instrument": "Instrument",
  "kind.effect": "Effect",
  "kind.mpcCard": "MPC card",

  "drive.vorn": "Velmora {version}",
  "drive.plugins": { one: "{count} plugin", other: "{count} plugins" },
  "drive.reason.system_drive": "This is the computer's system drive. Velmora never writes here.",
  "drive.reason.mpc_system_partition": "This is the MPC's system part. Velmora never writes here.",
  "drive.reason.fixed_disk": "This is a fixed disk inside the computer, not an MPC drive.",
  "drive.reason.not_connected": "The drive is no longer connected.",
  "drive.reason.not_a_folder": "The drive cannot be opened.",
  "drive.reason.disk_image": "This is a disk image (for example the app's installer), not a drive.",
  "drive.reason.network_volume": "This is a network share, not a drive of this computer.",
  "drive.reason.read_only": "The drive is read-only. Is the SD card's lock switch on?",
  "drive.reason.app_volume": "Velmora runs from this drive. Copy the app to the computer first.",
  "drive.reason.ntfs_read_only": "The drive is formatted as NTFS, which this computer can read but not write.",

  "s2.lead": "Velmora now copies the device plugin onto the drive and reads every file back to check it.",
  "s2.drive": "Drive",
  "s2.package": "Package",
  "s2.install": "Install",
  "s2.installAgain": "Install again",
  "s2.phaseCopy": "Copying… {done} of {total}",
  "s2.phaseVerify": "Checking… {done} of {total}",
  "s2.starting": "Starting…",
  "s2.done": "{name} {version} is on the drive.",
  "s2.replaced": "It replaces version {version}.",
  "s2.backupAt": "The old version is kept in {path}.",
  "s2.failed": "The install did not finish.",
  "s2.noDrive": "No drive chosen",
  "s2.noVornPackage": "This app has no Velmora package to install. Export diagnostics and send them to us.",
  "s2.busy": "Another install is running on this computer. Wait until it has finished.",
  "s2.infoFailed": "The app's information could not be loaded.",
  "s2.item": "{name} ({index} of {total})",
  "s2.demo": "Also install the four Olvo Plugins",
  "s2.demoHelp": "Quellis, Ambrel, Grizzet and Tessarel, with presets to try right away ({size}).",
  "s2.demoDone": "{name} {version} installed.",
  "s2.demoFailed": "{name} could not be installed.",
  "s2.lost": "The drive was disconnected during the install.",
  "s2.lostBack": "Connect the drive again",
  "s2.demoRetry": "Install them again",
  "s2.kept": "Velmora stays as it is.",
  "s2.keptFact": "{name} {version} (kept)",
  "s2.titleCard": "Install onto the card",
  "s2.titleDrive": "Install onto the MPC",
  "s2.titleDone": "Installed",
  "s2.noSpaceFix": "Delete files you do not need from the drive, then try again.",
  "s2.demoLaterOne": "You can install it later from the manager.",
  "s2.demoLaterMany": "You can install {names} later from the manager.",

  "s3.title": "Eject the drive safely",
  "s3.i1": "Eject the drive here before you unplug anything, so that every file is really written.",
  "s3.i2": "Then unplug the USB cable.",
  "s3.i2card": "Then take the card or stick out of this computer and put it back into the MPC.",
  "s3.eject": "Eject {drive}",
  "s3.ejecting": "Ejecting…",
  "s3.ejected": "The drive was ejected. You can unplug it now.",
  "s3.failed": "The drive could not be ejected.",
  "s3.manualWin": "Eject it by hand: in File Explorer, right-click the drive and choose Eject.",
  "s3.retry": "Try again to eject {drive}",
  "s3.manualMac": "Eject it by hand: in the Finder, click the eject button beside the drive.",
  "s3.manualLinux": "Eject it by hand: in the file manager, click the eject button beside the drive.",
  "s3.inUse": "A program is still using the drive. Close it, then try again.",
  "s3.next": "Unplug the USB cable.",
  "s3.gone": "The drive is no longer connected.",
  "s3.manualThen": "Then continue.",

  "s4.title": "Turn on external plugins",
  "s4.what": "The MPC loads plugins from a drive only when its plugin support is turned on. You do this once.",
  "s4.need": "Without this setting the MPC does not list Velmora.",
  "s4.i1": "Tap PREFERENCES.",
  "s4.i2": "Tap ENHANCEMENTS and turn on Enable Enhancements and External Plugin Support.",
  "s4.i3": "Leave PREFERENCES with the back arrow.",
  "s4.i4": "If the MPC asks to restart, let it restart.",
  "s4.already": "Already on? Then just continue.",

  "s5.title": "Add Velmora on a track",
  "s5.i1": "Tap NEW TRACK.",
  "s5.i2": "If the MPC says you are not logged in, tap the close button: Velmora needs no login.",
  "s5.i3": "Tap the plugin field.",
  "s5.i4": "Velmora shows a red “Looking for computer” screen while it waits for this app. That is right: leave it open.",
  "s5.go": "Continue",
  "s5.watching": "Waiting for Velmora on the network…",
  "s5.found": "Velmora answers on {device} at {host}.",
  "s5.open": "Open the manager",
  "s5.denied": "This computer does not allow the app to look for devices on the local network.",
  "s5.foundNew": "Velmora answers on {device} at {host}. Pair it with a PIN now.",
  "s5.foundSeveral": "Several devices with Velmora answer. Choose yours on the next screen.",
  "s5.notListed": "Velmora is not in the list? Check that the plugin support is on, and restart the MPC.",
  "s5.i5": "Tap the arrow next to the plugin's name to open its page.",
  "s5.i1b": "Choose the track type PLUGIN.",
  "s5.i6": "Tap the VORN tab and set Web access to ON.",

  "connect.eyebrow": "Velmora over Wi-Fi",
  "connect.title": "Connect to your MPC",
  "connect.lead": "The MPC and this computer must be on the same network. Velmora must be open on a track of the MPC.",
  "connect.scanning": "Looking for MPCs on the network… {percent}%",
  "connect.rescan": "Look again",
  "connect.found": "Found on the network",
  "connect.unnamed": "MPC",
  "connect.vornVersion": "Velmora {version}",
  "connect.paired": "Paired",
  "connect.needsPin": "Needs a PIN",
  "connect.connect": "Connect",
  "connect.none": "No MPC with Velmora was found on the network.",
  "connect.tipsTitle": "Check these:",
  "connect.tip1": "Velmora is open on a track of the MPC and its page VORN shows Web access ON.",
  "connect.tip2": "The MPC is on the same Wi-Fi network as this computer.",
  "connect.tip3": "The MPC is not in CONTROLLER MODE.",
  "connect.manualTitle": "Enter the address yourself",
  "connect.manualHelp": "Velmora shows its address on its page VORN, for example 192.168.1.20.",
  "connect.ip": "Address of the MPC",
  "connect.badIp": "Enter an address of your local network, such as 192.168.1.20.",
  "connect.noAnswer": "Nothing answers at {host}.",
  "connect.notInstalled": "Velmora is not on the MPC yet?",
  "connect.install": "Install it first",
  "connect.noNetwork": "No network at hand?",
  "connect.scanningSlow": "Still looking, more slowly this time… {percent}%",

  "pin.title": "Enter the PIN",
  "pin.lead": "Velmora shows a six-digit PIN on the MPC's screen. Enter it here.",
  "pin.why": "The PIN makes sure that only your computer manages your MPC. You enter it once per computer.",
  "pin.to": "Pairing with {host}",
  "pin.digit": "Digit {position}",
  "pin.pair": "Pair",
  "pin.pairing": "Pairing…",
  "pin.wrong": "The PIN is not right. Check the MPC's screen and try again.",
  "pin.expired": "The PIN is no longer valid. Velmora shows a new one on the MPC.",
  "pin.other": "Choose another MPC",
  "pin.locked": { one: "Too many wrong PINs. Try again in {count} second.", other: "Too many wrong PINs. Try again in {count} seconds." },

  "nav.label": "Manager",
  "nav.catalog": "Catalog",
  "nav.installed": "Installed",
  "nav.updates": "Updates",
  "nav.upload": "Add a file",
  "nav.backups": "Backups",
  "nav.settings": "Settings",
  "nav.log": "Log",
  "nav.updatesCount": { one: "{count} update", other: "{count} updates" },

  "top.online": "Connected",
  "top.offline": "Not connected",
  "top.job": "Working…",
  "top.cancel": "Cancel",
  "top.queued": { one: "{count} more waiting", other: "{count} more waiting" },
  "top.cableOn": "By cable",
  "top.cableNone": "No drive",
  "top.cableChoose": "Choose a drive",

  "device.mpc": "MPC {version}",
  "device.vorn": "Vorn {version}",

  "offline.text": "The MPC does not answer. Is it switched on, and is Velmora open on a track?",
  "offline.retry": "Try again",
  "offline.controller": "The MPC is in CONTROLLER MODE, so Velmora cannot answer over Wi-Fi. Tap STANDALONE on the MPC, or manage it by cable.",

  "restart.text": "Restart the MPC software so that the MPC finds the changed plugins.",
  "restart.btn": "Restart now",
  "restart.title": "Restart the MPC software?",
  "restart.confirm": "The MPC software closes and starts again. Save your project first: changes not saved are lost.",
  "restart.sent": "The MPC is restarting.",
  "restart.done": "I restarted it",

  "update.text": "Velmora {version} is out. Your settings stay.",
  "update.btn": "Get the new version",
  "update.now": "Update now",
  "update.working": "Downloading… {percent}%",

  "catalog.search": "Search plugins",
  "catalog.kindAll": "All kinds",
  "catalog.kindInstrument": "Instruments",
  "catalog.kindEffect": "Effects",
  "catalog.sourceAll": "All catalogs",
  "catalog.refresh": "Refresh",
  "catalog.refreshing": "Refreshing the catalogs…",
  "catalog.count": { one: "{shown} of {count} plugin", other: "{shown} of {count} plugins" },
  "catalog.checked": "checked {date}",
  "catalog.empty": "No plugin matches the search.",
  "catalog.emptyAll": "The catalogs hold no plugins.",
  "catalog.loading": "Loading the catalogs…",
  "catalog.pick": "Choose a plugin to see its details.",
  "catalog.by": "by {author}",
  "catalog.version": "Version",
  "catalog.versionBeta": "{version} (beta)",
  "catalog.beta": "Beta",
  "catalog.license": "License",
  "catalog.homepage": "Homepage",
  "catalog.source": "Catalog",
  "catalog.released": "Released",
  "catalog.installed": "Installed: {version}",
  "catalog.notes": "What is new",
  "catalog.errors": "Some catalogs could not be loaded:",
  "catalog.list": "Plugins",
  "catalog.limited": { one: "The first {shown} of {count} plugin are shown. Search to narrow the list.", other: "The first {shown} of {count} plugins are shown. Search to narrow the list." },
  "catalog.failed": "The catalogs could not be loaded.",
  "catalog.vornOnly": "This package can only be installed by Velmora on the MPC, over Wi-Fi.",
  "catalog.wifiOnly": "Over Wi-Fi only",
  "catalog.onlyFor": "Only for {arch}",
  "catalog.forCpu": "For {arch}",
  "catalog.changeCpu": "Change",
  "catalog.err.download": "{source}: the catalog could not be downloaded from {host}.",
  "catalog.err.downloadStatus": "{source}: {host} answered with an error (HTTP {status}).",
  "catalog.err.failed": "{source}: the catalog could not be loaded.",
  "catalog.err.notLoaded": "{source}: not loaded yet.",
  "catalog.err.invalid": "{source}: this address does not hold a catalog of this type.",
  "catalog.err.unreadable": "{source}: the catalog on the drive cannot be read.",
  "catalog.err.cached": "The last downloaded copy is shown.",
  "catalog.included": "Included",
  "catalog.includedHint": "Comes with this app: it installs without a download.",
  "catalog.unavailable": "Unavailable: this installation of the app came without its package.",
  "catalog.presets": "Presets: {presets}",

  "source.vorn": "Velmora",
  "source.openmpc": "Open MPC",

  "act.install": "Install",
  "act.updateTo": "Update to {version}",
  "act.reinstall": "Install again",
  "act.remove": "Remove",
  "act.restore": "Restore",
  "act.delete": "Delete",
  "act.queued": "{name} is queued on the MPC.",
  "act.updateAllQueued": "All updates are queued on the MPC.",

  "installed.lead": "The plugins on the MPC's drives.",
  "installed.empty": "No plugins are installed yet.",
  "installed.notInCatalog": "not in a catalog",
  "installed.vornSelf": "This is Velmora itself.",

  "updates.all": "Update all",
  "updates.none": "Everything is up to date.",
  "updates.lead": "Newer versions of your plugins.",

  "remove.title": "Remove {name}?",
  "remove.text": "The plugin is moved into the drive's backups, so you can restore it later. Projects that use it will miss it.",

  "backups.lead": "Earlier versions of your plugins, kept when they were replaced or removed.",
  "backups.empty": "There are no backups.",

  "restore.title": "Restore {name}?",
  "restore.text": "The backup takes the place of the version installed now, which is kept as a backup in turn.",

  "delbackup.title": "Delete the backup {name}?",
  "delbackup.text": "The backup is deleted for good.",

  "upload.title": "Add a plugin from a file",
  "upload.lead": "Choose a plugin package (.zip) or drop it here. Velmora checks it and installs it on the MPC over Wi-Fi.",
  "upload.drop": "Drop a .zip package here, or choose a file",
  "upload.dropNow": "Drop it now",
  "upload.warn": "Install only plugins from people you trust: a plugin runs on your MPC with every right the MPC software has.",
  "upload.checking": "Checking",
  "upload.version": "Version",
  "upload.maker": "Maker",
  "upload.kind": "Kind",
  "upload.size": "Size",
  "upload.arch": "Runs on",
  "upload.arm32": "32-bit MPCs (Live, One, X, Force)",
  "upload.arm64": "64-bit MPCs (Live II, Key 61 and newer)",
  "upload.archMismatch": "This package has no build for this MPC ({arch}).",
  "upload.warnings": "Please note:",
  "upload.drive": "Drive",
  "upload.noDrive": "No drive on the MPC can take plugins.",
  "upload.btn": "Send to the MPC",
  "upload.progress": "Sending… {percent}%",
  "upload.progressBytes": "Sending… {percent}% ({sent} of {total})",
  "upload.cable": "Install by cable instead",
  "upload.another": "Choose another file",
  "upload.notZip": "This is not a .zip file. Plugin packages are .zip files.",
  "upload.queued": "{name} is waiting on the MPC…",
  "upload.installed": "{name} is installed.",
  "upload.failed": "{name} could not be installed.",
  "upload.finishedUnknown": "{name} was sent; the MPC did not say how the install ended.",
  "upload.wifi": "Send over Wi-Fi instead",
  "upload.btnCable": "Install on the drive",
  "upload.leadCable": "Choose a plugin package (.zip) or drop it here. Velmora checks it and installs it on the chosen drive.",

  "settings.mpc": "This MPC",
  "settings.target": "Where new plugins go",
  "settings.targetBadge": "New plugins go here",
  "settings.useThis": "Use this drive",
  "settings.internalDrive": "Internal drive ({name})",
  "settings.beta": "Offer beta versions",
  "settings.betaHelp": "Beta versions are newer but less tested. They are marked in the catalog.",
  "settings.catalogs": "Catalogs",
  "settings.catalogsHelp": "Velmora on the MPC loads plugins from these catalogs.",
  "settings.srcName": "Name",
  "settings.srcType": "Type",
  "settings.srcUrl": "Address",
  "settings.srcEnabled": "On",
  "settings.srcRemove": "Remove this catalog",
  "settings.addSource": "Add a catalog",
  "settings.saveSources": "Save the catalogs",
  "settings.badUrl": "Every catalog needs a name and an https address.",
  "settings.security": "Security",
  "settings.securityHelp": "Computers paired with this MPC can manage its plugins. Forget them all if you lost one.",
  "settings.forgetAll": "Forget all computers",
  "settings.app": "This app",
  "settings.disconnect": "Disconnect this computer",
  "settings.disconnectHelp": "This computer forgets the MPC. To connect again, you will need a new PIN.",
  "settings.version": "Version",
  "settings.updateInfo": "The app tells you when a new version is out.",
  "settings.vornPackage": "Velmora for the MPC in this app",
  "settings.guide": "Open the install guide",
  "settings.support": "Help and support",
  "settings.supportHelp": "If something does not work, export the diagnostics and send the file with your question. It holds no passwords or keys.",
  "settings.openLogs": "Open the log folder",
  "settings.exportDiag": "Export diagnostics",
  "settings.exported": "The diagnostics are saved in {path}.",
  "settings.catalogsHelpCable": "By cable, this app loads plugins from these catalogs.",
  "settings.cache": "Downloads",
  "settings.cacheHelp": "Downloaded catalogs and packages are kept on this computer so they need not be downloaded again.",
  "settings.clearCache": "Clear the downloads",
  "settings.cacheCleared": "{size} were freed.",

  "forgetAll.title": "Forget all computers?",
  "forgetAll.text": "Every computer, this one too, needs a new PIN to manage the MPC again.",

  "disconnect.title": "Disconnect this computer?",

  "log.history": "History",
  "log.log": "Velmora's log",
  "log.reload": "Reload",
  "log.empty": "Nothing has happened yet.",
  "log.ok": "Done",
  "log.failed": "Failed",

  "err.not_paired": "This computer is not paired with the MPC.",
  "err.offline": "The MPC does not respond.",
  "err.vorn_old": "This MPC has an older Velmora ({version}) that this app does not connect to over Wi-Fi, for security. Update it by cable: on the start screen, choose “Install Velmora on the MPC”.",
  "err.refused_drive": "This drive cannot be used.",
  "err.bad_package": "This is not a valid plugin package.",
  "err.no_space": "There is not enough free space on the drive.",
  "err.busy": "Velmora is busy.",
  "err.io": "Something went wrong.",
  "err.no_secret_store": "This computer has no secret store to keep the pairing in. A keyring such as GNOME Keyring or KWallet provides it: install or start one, then pair again.",
  "err.noBridge": "This window only works inside the Velmora app.",
  "err.no_space_detail": "There is not enough free space on the drive: {needed} needed, {free} free.",
  "err.invalid_input": "This value cannot be used.",
  "err.download": "The download from {host} failed.",
  "err.download_status": "The download from {host} failed (HTTP {status}).",
  "err.checksum": "The downloaded file is not the one the catalog describes (the checksum does not match). Nothing was installed.",
  "err.github": "GitHub could not be reached.",
  "err.github_status": "GitHub answered with an error (HTTP {status}).",
  "err.github_404": "This repository does not exist, or it is private.",
  "err.github_rate": "GitHub allows 60 lookups per hour without a login. Try again later.",
  "err.github_rate_at": "GitHub allows 60 lookups per hour without a login. Try again after {time}.",
  "err.build": "The build failed. The compiler's first error:",
  "err.toolchain": "The compiler could not be prepared. Check the internet connection and try again.",
  "err.toolchain_no_checksum": "This copy of Velmora cannot build from source: it does not know the compiler's published checksum. Ready packages from a repository's releases can still be downloaded.",
  "err.no_space_pc": "There is not enough free space on this computer: {needed} needed, {free} free. Delete files you do not need, then try again.",

  "size.bytes": "{size} B",

  "job.done": "Velmora finished: {text}",
  "job.failed": "Velmora could not finish: {text}",

  "problem.drive.read_only": "The drive is read-only.",
  "problem.drive.factory_content": "This drive holds the MPC's factory content.",
  "problem.drive.system_storage": "This is the MPC's system storage.",
  "problem.drive.noexec": "An older Velmora thinks plugins cannot run from this drive. MPC OS 3.10.1 runs them from it: update Velmora.",
  "problem.drive.not_writable": "Velmora cannot write to this drive.",
  "problem.drive.almost_full": "The drive is almost full.",
  "problem.plugin.bad_manifest": "Its plugin.json is missing or broken.",
  "problem.plugin.no_build_for_cpu": "It has no build for this MPC ({arch}).",
  "problem.plugin.binary_missing": "The plugin file is missing.",
  "problem.plugin.no_outputs": "The plugin has no audio outputs.",
  "problem.plugin.no_build_any": "It has no build that works on an MPC.",

  "app.closeBlocked": "Wait until the installation finishes. Closing now could leave a half-copied plugin on the drive.",
  "app.closeDownloadTitle": "Cancel the download and close?",
  "app.closeDownloadText": "A download is still running. Nothing has been written to the drive yet, so closing now is safe.",
  "app.closeBuildTitle": "Cancel the build and close?",
  "app.closeBuildText": "A build is still running. If you close now, it has to start from the beginning next time.",
  "app.closeCancelOk": "Cancel and close",
  "app.closeKeep": "Keep it running",

  "oldVorn.text": "This MPC has Velmora {version}; this app needs {needed} or newer. Update Velmora by cable.",

  "diag.title": "Export diagnostics?",
  "diag.text": "Velmora writes a .zip file with the app's log, its settings and facts about this computer and its network, so you can send it with a question. It holds no passwords or pairing keys.",
  "diag.ok": "Choose where to save",

  "mode.label": "How the MPC is reached",
  "mode.wifi": "Wi-Fi",
  "mode.cable": "USB cable",

  "cable.title": "Manage by cable",
  "cable.lead": "Connect the MPC by USB in CONTROLLER MODE, or put its card or stick into this computer, then choose its drive.",
  "cable.takesEffect": "The MPC sees the changes after you eject the drive and restart the MPC software.",
  "cable.eject": "Eject",
  "cable.otherDrive": "Choose another drive",
  "cable.noVorn": "Velmora is not on this drive.",
  "cable.installVorn": "Install Velmora",
  "cable.useWifi": "Use Wi-Fi",
  "cable.ejected": "{drive} was ejected.",
  "cable.ejectedNext": "Unplug the cable, tap STANDALONE on the MPC and restart the MPC software to use the changes.",
  "cable.lost": "The drive is no longer connected.",
  "cable.downloading": "Downloading… {done} of {total}",
  "cable.installed": "{name} {version} is on the drive.",
  "cable.jobInstall": "Installing {name} {version}",
  "cable.jobRemove": "Removing {name}",
  "cable.jobRestore": "Restoring {name}",
  "cable.jobDelete": "Deleting the backup {name}",
  "cable.updatedAll": { one: "{count} plugin was updated.", other: "{count} plugins were updated." },
  "cable.removed": "{name} was removed. It is kept in the backups.",
  "cable.vornRemoved": "{name} was removed from the drive.",
  "cable.restored": "{name} was restored.",
  "cable.backupDeleted": "The backup {name} was deleted.",
  "cable.downloadingSize": "Downloading… {done}",
  "cable.updatesWifiOnly": "Some updates can only be installed over Wi-Fi.",

  "removeVorn.title": "Remove Velmora from the drive?",
  "removeVorn.text": "Without Velmora, this app can no longer reach the MPC over Wi-Fi. The other plugins stay.",
  "removeVorn.check": "I understand that I need the cable to put Velmora back.",
  "removeVorn.ok": "Remove Velmora",

  "help.eyebrow": "Network help",
  "help.title": "Why the MPC is not found",
  "help.lead": "Velmora checks this computer's network step by step. The points with a problem come first.",
  "help.leadHost": "Velmora checks why the MPC at {host} does not answer. The points with a problem come first.",
  "help.checking": "Checking the network…",
  "help.open": "Network help",
  "help.useCable": "Use the cable instead",
  "help.why": "Why?",
  "help.answers": "The MPC at {host} answers. You can connect now.",
  "help.found": { one: "{count} point may keep the MPC from being found.", other: "{count} points may keep the MPC from being found." },
  "help.nothingFound": "Nothing wrong was found. Check the points below on the MPC.",
  "help.thisComputer": "This computer",
  "help.mpcAt": "MPC at {host}",
  "help.status.problem": "Problem",
  "help.status.ok": "OK",
  "help.status.check": "Check",
  "help.kind.wifi": "Wi-Fi",
  "help.kind.ethernet": "Ethernet",
  "help.kind.vpn": "VPN",
  "help.kind.virtual": "virtual",
  "help.kind.other": "other",
  "help.probe.ok": "answers",
  "help.probe.refused": "refuses the connection",
  "help.probe.timeout": "does not answer",
  "help.probe.unreachable": "cannot be reached",
  "help.probe.denied": "access denied by this computer",
  "help.vorn.title": "Velmora on the MPC",
  "help.vorn.text": "Velmora must be open on a track, with Web access ON on its page VORN.",
  "help.vorn.refused": "The MPC at {host} is there, but Velmora does not take connections. Set Web access to ON on its page VORN.",
  "help.net.title": "Same network",
  "help.net.text": "The MPC and this computer must be on the same local network.",
  "help.net.noLan": "This computer has no local network address. Connect it to your Wi-Fi.",
  "help.net.otherSubnet": "{host} is not on this computer's local networks ({nets}).",
  "help.vpn.title": "VPN",
  "help.vpn.text": "A VPN can send all traffic away from your local network. Turn it off, or allow local network access in it.",
  "help.vpn.found": "A VPN is on: {names}.",
  "help.vpn.foundUnnamed": "A VPN is on.",
  "help.localnet.title": "Local network access",
  "help.localnet.text": "macOS asks whether the app may find devices on the local network. It must be allowed.",
  "help.localnet.denied": "This Mac does not let the app reach the local network.",
  "help.firewallMac.title": "Firewall",
  "help.firewallMac.text": "The firewall of this Mac must allow the app's connections.",
  "help.firewallLinux.title": "Firewall",
  "help.firewallLinux.text": "The firewall of this computer must allow the app's connections.",
  "help.private.title": "Private network",
  "help.private.text": "Windows lets apps reach devices only on a network marked as private.",
  "help.private.public": "This network is marked as public.",
  "help.isolation.title": "Wi-Fi isolation",
  "help.isolation.text": "Some Wi-Fi networks, such as guest networks, keep their devices apart. Use your main network.",
  "help.isolation.silent": "{host} is on this network but does not answer: the Wi-Fi may keep devices apart.",
  "help.address.title": "Enter the address",
  "help.address.text": "Velmora shows its address on its page VORN. You can enter it yourself.",
  "help.address.btn": "Enter the address",
  "help.net.wifiName": "This computer is on the Wi-Fi {name}.",
  "help.page.network": "Network settings",
  "help.page.firewall": "Firewall settings",
  "help.page.localNetwork": "Local network settings",
  "help.localnet.scanDenied": "The last search for MPCs was refused by this Mac.",
  "help.vpn.split": "A VPN is on ({names}), but local traffic may still pass.",
  "help.vpn.splitUnnamed": "A VPN is on, but local traffic may still pass.",
  "help.controller.title": "CONTROLLER MODE",
  "help.controller.text": "The MPC is connected by USB in CONTROLLER MODE: Velmora cannot answer over Wi-Fi then. Tap STANDALONE on the MPC.",

  "gh.title": "Get a plugin from GitHub",
  "gh.lead": "Paste the link of a GitHub repository. Velmora downloads a ready package from its releases, or builds the plugin from its source.",
  "gh.url": "Link to the repository",
  "gh.urlExample": "https://{host}/owner/repository",
  "gh.look": "Look it up",
  "gh.badUrl": "This is not a link to a GitHub repository.",
  "gh.inspecting": "Looking at the repository…",
  "gh.noLicense": "no license given",
  "gh.branch": "Branch",
  "gh.trust": "A plugin runs on your MPC with every right the MPC software has. Install only plugins from people you trust.",
  "gh.choose": "What to install",
  "gh.recommended": "Recommended",
  "gh.prerelease": "Pre-release",
  "gh.build": "Build from {ref}",
  "gh.buildText": "Velmora compiles the source for both kinds of MPC on this computer. The first build downloads the compiler.",
  "gh.nothing": "This repository offers nothing to install.",
  "gh.notBuildable": "It cannot be built: {reason}",
  "gh.notBuildableNoReason": "It cannot be built.",
  "gh.buildBtn": "Build",
  "gh.downloadBtn": "Download",
  "gh.building": "Building…",
  "gh.downloading": "Downloading…",
  "gh.downloadingBytes": "Downloading… {done} of {total}",
  "gh.phase.toolchain": "Preparing the compiler",
  "gh.phase.download": "Downloading the source",
  "gh.phase.unpack": "Unpacking",
  "gh.phase.compile_arm32": "Compiling for 32-bit MPCs",
  "gh.phase.compile_arm64": "Compiling for 64-bit MPCs",
  "gh.phase.package": "Packing",
  "gh.phase.check": "Checking the package",
  "gh.log": { one: "Build output ({count} line)", other: "Build output ({count} lines)" },
  "gh.sendWifi": "Send to the MPC",
  "gh.sendCable": "Install on {drive}",
  "gh.viaWifi": "Over Wi-Fi",
  "gh.viaCable": "By cable",
  "gh.howToSend": "The package is ready. How should it reach the MPC?",
  "gh.phaseStep": "Step {step} of {count}: {text}",
  "gh.cancelling": "Cancelling…",
  "gh.buildProject": "Build {path} from {ref}",
  "gh.severalProjects": { one: "The repository holds {count} project.", other: "The repository holds {count} projects." },
  "gh.reason.empty": "the repository is empty",
  "gh.reason.no_project": "no plugin project was found",
  "gh.reason.not_project": "the folder is not a plugin project",
  "gh.reason.several_projects": "it holds several projects",
  "gh.reason.too_large": "the source is too large",
  "gh.reason.bad_plugin_json": "its plugin.json is not valid",
  "gh.reason.ref_not_found": "the branch or tag was not found",
  "gh.discardTitle": "Discard the built package?",
  "gh.discardText": "The package built from source has not been sent yet. It is lost if you go on.",
  "gh.discardOk": "Discard it",

  "task.cancelled": "Cancelled. Nothing was changed.",
  "task.tooLate": "It can no longer be cancelled: the plugin is being written to the drive. It will be finished in a moment.",

  "arch.title": "Which MPC is it?",
  "arch.text": "This plugin has a build for one kind of MPC only. Velmora cannot tell from the drive which kind yours is.",
  "arch.32": "An older MPC",
  "arch.32models": "Live, One, X, Force",
  "arch.64": "A newer MPC",
  "arch.64models": "Live II, Key 61, Key 37, One+, X SE and newer",
  "arch.remember": "Velmora remembers the answer for this drive.",

  "pkg.reason.not_zip": "The file is not a .zip package, or it is damaged.",
  "pkg.reason.empty": "The .zip file is empty.",
  "pkg.reason.too_large": "The package is larger than the MPC accepts.",
  "pkg.reason.damaged": "The package is damaged and cannot be unpacked. Download it again.",
  "pkg.reason.unsafe_zip": "The .zip contains something the MPC cannot take: a link, an unsafe file name, encryption or an unknown compression.",
  "pkg.reason.no_plugin": "No plugin was found inside. A package holds one folder \"<Maker> - VST - <Name>\" with a plugin.json file.",
  "pkg.reason.several_plugins": "The package holds more than one plugin. Install them one at a time.",
  "pkg.reason.bad_manifest": "The plugin's description (plugin.json) is incomplete or not valid.",
  "pkg.reason.bad_folder_name": "The plugin's folder name cannot be used on the MPC.",
  "pkg.reason.no_binary": "The plugin's program file is missing or not made for the MPC.",
  "pkg.reason.newer_ui": "This plugin needs a newer version of the MPC software.",
  "pkg.reason.wrong_folder": "The downloaded package contains a different plugin than the catalog says. Nothing was installed.",

  "warn.legacy_package": "An older package format (plugin-meta.xml): Velmora converts it when it installs it.",
  "warn.folder_name_differs": "The folder name differs from the name in plugin.json (\"{expected}\"): the MPC may show its default screen for the plugin.",
  "warn.no_uid": "plugin.json has no valid ID (uid): saved projects may not find this plugin again.",
  "warn.unknown_kind": "Unknown plugin type \"{kind}\": the MPC treats it as an instrument.",
  "warn.only_arm64": "It installs only on 64-bit MPCs (Live II, Key 61 and newer).",
  "warn.only_arm32": "It installs only on 32-bit MPCs (Live, One, X, Force).",
  "warn.no_skins": "No screen design (Plugin Skins/TUI.json): the MPC shows its generic screen.",
  "warn.build_no_skins": "The project has no skins/ folder: the app does not generate a screen design (that would mean running the plugin), so the MPC shows its generic screen.",
  "warn.skins_without_tui": "skins/ has no TUI.json: the MPC shows its generic screen.",
  "warn.assets_not_copied": "assets/ was not copied because there is no Plugin Skins folder to put it in.",
  "warn.missing_version": "plugin.json has no version; \"{assumed}\" is used.",
  "warn.default_library_path": "plugin.json has no \"{key}\"; the library was saved as \"{path}\". Add it to plugin.json so the MPC finds the library.",
  "warn.version_script_dropped": "The linker rejected the export list (tools/exports.map) for {arch}; the library was built without it.",
  "warn.version_truncated": "The version \"{version}\" has more than 4 parts; version.xml uses \"{used}\".",
  "warn.content_large": "Content/ is over {limitMb} MB: large sample sets load slowly and use the MPC's limited memory.",
  "warn.format_not_vst2": "plugin.json \"format\" should be \"vst2\" (it is {format}).",
  "warn.version_format": "The version \"{version}\" should look like 1.0.0 (digits and dots).",
  "warn.library_no_sections": "The {key} library has no section headers: its libraries, GLIBC version and exports cannot be checked.",
  "warn.library_dynamic_lib": "The {key} library links {lib} dynamically; it is safer to link it statically, the MPC's copy may differ.",
  "warn.library_new_glibc": "The {key} library needs GLIBC {glibc}: older MPC firmware (glibc 2.36) will not load it.",
  "warn.tui_tab_without_name": "Tab {tab} of the screen design (TUI.json) has no name.",
  "warn.qlinks_tab_count": "Q-Links.json has {entries} tab entries but the screen design has {tabs} tabs.",

  "standalone.title": "Tap STANDALONE on the MPC",
  "standalone.titleCard": "Put the card back into the MPC",
  "standalone.i1": "Tap STANDALONE on the MPC's screen.",
  "standalone.i2": "The MPC leaves CONTROLLER MODE and reads the drive again.",
  "standalone.why": "The MPC can load plugins from the drive only when it is back in standalone use.",
  "standalone.whyCard": "Put the card or stick back into the MPC before you switch it on.",
  "standalone.picture": "The MPC's CONTROLLER MODE screen with the STANDALONE button",
  "standalone.auto": "The guide moves on by itself when the MPC leaves CONTROLLER MODE.",
  "standalone.seen": "{device} has left CONTROLLER MODE.",

  "ready.title": "Always ready",
  "ready.lead": "Velmora answers this app only while it is open on a track. Keep it at hand:",
  "ready.i1": "Save a project with Velmora on a track as your start project.",
  "ready.i2": "Or add Velmora to a track when you want to manage plugins.",
  "ready.skip": "You can skip this: the guide is done.",
  "ready.pin": "Enter the PIN",

  "play.title": "Play",
  "play.lead": "The Olvo Plugins are on your MPC. Here is where to find them.",
  "play.leadLater": "Velmora is ready. Install the Olvo Plugins from the manager whenever you like.",
  "play.quellisTitle": "Quellis, a synthesizer",
  "play.quellis1": "Make a new plugin track.",
  "play.quellis2": "Try its presets: {presets}.",
  "play.ambrelTitle": "Ambrel, a reverb",
  "play.ambrel1": "Open TRACK MIXER.",
  "play.ambrel2": "Try its presets: {presets}.",
  "play.grizzet": "Grizzet, a bit crusher, is an effect too. Try {presets}.",
  "play.tessarel": "Tessarel, a harmonizer, is an effect too. Try {presets}.",
  "play.cpu": "Plugins need processing power: a few at a time play best.",
  "play.paired": "This computer is paired with the MPC at {host}.",
  "play.ambrel1b": "Tap EFFECTS on a track.",
  "play.ambrel1c": "Tap an empty slot.",

  "try.title": "Try the Olvo Plugins",
  "try.text": "Four plugins come with this app: Quellis, Ambrel, Grizzet and Tessarel. Send them to the MPC?",
  "try.install": "Install all four",
  "try.notNow": "Not now",
  "try.close": "Close",
  "try.sending": "Sending {name} ({index} of {total})",
  "try.waiting": "{name}: waiting",
  "try.installing": "installing",
  "try.done": "installed",
  "try.failed": "failed",
  "try.unknown": "sent, the outcome is unknown",
  "try.restart": "Restart the MPC software to use the new plugins.",

  "prep.title": "Before you start",
  "prep.lead": "Check these six things. Then the install takes about ten minutes.",
  "prep.how": "How?",
  "prep.modelTitle": "A standalone MPC",
  "prep.modelText": "Velmora runs on MPCs that work without a computer (Live, One, X, Key, Force and their newer models).",
  "prep.modelHow1": "The model name is printed on the MPC.",
  "prep.modelHow2": "An MPC Studio or an MPC that needs a computer to run cannot load Velmora.",
  "prep.osTitle": "The MPC software 3.10.1 or newer",
  "prep.osText": "Older MPC software cannot load plugins from a drive.",
  "prep.osHow1": "On the MPC: Menu, then PREFERENCES, then the tab that shows the version.",
  "prep.osHow2": "Update it from akaipro.com: download the newest MPC software for your model and follow its instructions.",
  "prep.pluginsTitle": "Plugin support",
  "prep.pluginsText": "The MPC loads plugins only with External Plugin Support turned on. The guide shows you how.",
  "prep.pluginsHow1": "On the MPC: Menu, PREFERENCES, ENHANCEMENTS.",
  "prep.pluginsHow2": "Turn on Enable Enhancements and External Plugin Support.",
  "prep.wifiTitle": "The same Wi-Fi",
  "prep.wifiText": "After the install, this app talks to the MPC over Wi-Fi. Both must be on the same network.",
  "prep.wifiHow1": "On the MPC: Menu, PREFERENCES, then Wi-Fi.",
  "prep.wifiHow2": "Choose the network this computer uses and enter its password.",
  "prep.wifiName": "This computer is on the Wi-Fi {name}.",
  "prep.noLan": "This computer has no local network address right now.",
  "prep.vpn": "A VPN is on. It may keep this app from reaching the MPC.",
  "prep.mediaTitle": "Room on a drive of the MPC",
  "prep.mediaText": "Velmora and the Olvo Plugins need about {size} on an SD card, a USB stick or the MPC's internal drive.",
  "prep.mediaHow1": "Use an SD card or USB stick formatted as exFAT or FAT32.",
  "prep.mediaHow2": "The MPC's internal drive works too.",
  "prep.cableTitle": "A USB cable",
  "prep.cableText": "The cable that connects the MPC to a computer. Or a card reader for the MPC's card.",
  "prep.cableHow1": "Use the cable that came with the MPC: it carries data.",
  "prep.cableHow2": "Without a cable, take the card or stick out of the MPC and put it into this computer.",
  "prep.confirm": "My MPC is ready",
  "prep.confirmHelp": "Turn on the switch once everything is in place.",
  "prep.confirmHint": "Check the list, then turn on the switch.",

  "cm.still": "{device} is still in CONTROLLER MODE. Tap STANDALONE on it.",

  "trouble.title": "Velmora does not show up?",
  "trouble.ask": "Is Velmora in the MPC's plugin list?",
  "trouble.no": "No",
  "trouble.yes": "Yes, it is open",
  "trouble.m1": "Check that the drive with Velmora is in the MPC.",
  "trouble.m2": "Check that External Plugin Support is on.",
  "trouble.m3": "Check the MPC software's version: it must be 3.10.1 or newer. Update it from akaipro.com.",
  "trouble.m4": "Restart the MPC software.",
  "trouble.checkDrive": "Check the drive again",
  "trouble.o1": "Check that Web access is ON on Velmora's page VORN.",
  "trouble.o2": "Check that the MPC is on the same Wi-Fi network as this computer.",
  "trouble.o3": "Enter the address Velmora shows on its page VORN.",

  "mpcOs.old": "This MPC runs MPC software {version}; plugins need {needed} or newer. Update it from akaipro.com.",

  "mpc.menu": "Tap Menu.",
  "mpc.maker": "Choose the maker {name}.",
  "mpc.plugin": "Choose {name}.",
  "mpc.select": "Tap SELECT.",

  "shot.zoom": "Show larger",
  "shot.close": "Close",
  "shot.menu3": "The MPC's menu",
  "shot.computer4": "The item Computer in the menu",
  "shot.controller5": "The CONTROLLER MODE button",
  "shot.standalone1": "The STANDALONE button",
  "shot.menu1": "The Menu button",
  "shot.preferences2": "The PREFERENCES item",
  "shot.enhancements3": "The ENHANCEMENTS page with its two switches",
  "shot.newTrack1": "The NEW TRACK button",
  "shot.pluginType2": "The track type PLUGIN",
  "shot.notLoggedIn3": "The not-logged-in message and its close button",
  "shot.pluginField4": "The plugin field of the track",
  "shot.pickVorn5": "The maker OLVOMPC, Velmora and SELECT",
  "shot.pluginArrow8": "The arrow beside the plugin's name",
  "shot.vornTab9": "The VORN tab with Web access",
  "shot.pickQuellis2": "The maker Olvo Plugins, Quellis and SELECT",
  "shot.trackMixer1": "The TRACK MIXER button",
  "shot.mixerEffects2": "EFFECTS in the mixer",
  "shot.pickAmbrel4": "The maker Olvo Plugins, Ambrel and SELECT",
};

const tables = new Map([["en", EN]]);
let current = makeLanguage("en", EN);

function makeLanguage(code, messages) {
  return { code, messages, plural: new Intl.PluralRules(code), number: new Intl.NumberFormat(code) };
}

function systemLanguages() {
  const nav = globalThis.navigator;
  if (nav && Array.isArray(nav.languages) && nav.languages.length) return [...nav.languages];
  if (nav && nav.language) return [nav.language];
  return ["en"];
}

export function resolveLanguage(code) {
  if (CODES.includes(code)) return code;
  for (const tag of systemLanguages()) {
    const base = String(tag).toLowerCase().split("-")[0];
    if (CODES.includes(base)) return base;
  }
  return "en";
}

async function loadTable(code) {
  if (tables.has(code)) return tables.get(code);
  const module = await import(`./${code}.js`);
  const table = module.default;
  if (!table || typeof table !== "object") throw new Error(`the ${code} texts are not a table`);
  tables.set(code, table);
  return table;
}

export async function setLanguage(code) {
  const chosen = resolveLanguage(code);
  const messages = await loadTable(chosen);
  current = makeLanguage(chosen, messages);
  if (globalThis.document) {
    document.documentElement.lang = chosen;
    applyI18n(document);
  }
  return chosen;
}

export const getLanguage = () => current.code;

function lookup(key) {
  if (Object.hasOwn(current.messages, key)) return [current.messages[key], current];
  if (Object.hasOwn(EN, key)) return [EN[key], current.code === "en" ? current : makeLanguage("en", EN)];
  return [null, current];
}

export function t(key, params) {
  let [text, lang] = lookup(key);
  if (text === null) return key;
  if (typeof text === "object") {
    const n = Number(params && params.count);
    const category = lang.plural.select(Number.isFinite(n) ? n : 0);
    text = Object.hasOwn(text, category) ? text[category] : text.other;
  }
  if (params === undefined || params === null) return text;
  return String(text).replace(/\{(\w+)\}/g, (whole, name) => {
    if (!Object.hasOwn(params, name)) return whole;
    const value = params[name];
    return typeof value === "number" ? current.number.format(value) : String(value);
  });
}

export function applyI18n(root) {
  const scope = root || globalThis.document;
  if (!scope) return;
  const each = (attribute, apply) => {
    for (const element of scope.querySelectorAll(`[${attribute}]`)) apply(element, t(element.getAttribute(attribute)));
  };
  each("data-i18n", (e, text) => { e.textContent = text; });
  each("data-i18n-placeholder", (e, text) => { e.placeholder = text; });
  each("data-i18n-aria", (e, text) => { e.setAttribute("aria-label", text); });
  each("data-i18n-title", (e, text) => { e.title = text; });
}

export function formatBytes(n) {
  if (typeof n !== "number" || !Number.isFinite(n) || n < 0) return "";
  let value = n;
  let unit = 0;
  while (value >= 1024 && unit < UNITS.length - 1) {
    value /= 1024;
    unit += 1;
  }
  // Whole bytes never reach 1024, so they go in as plain digits.
  if (unit === 0) return t("size.bytes", { size: String(Math.round(value)) });
  return new Intl.NumberFormat(current.code, {
    style: "unit", unit: UNITS[unit], unitDisplay: "short", maximumFractionDigits: 1,
  }).format(value);
}

const valid = (date) => date instanceof Date && !Number.isNaN(date.getTime());

export function formatTime(date) {
  if (!valid(date)) return "";
  return new Intl.DateTimeFormat(current.code, { timeStyle: "short" }).format(date);
}

export function formatDate(text) {
  if (text === null || text === undefined || text === "") return "";
  const s = String(text);
  const plain = /^(\d{4})-(\d{2})-(\d{2})$/.exec(s);
  if (plain) {
    const day = new Date(Number(plain[1]), Number(plain[2]) - 1, Number(plain[3]), 12);
    return valid(day) ? new Intl.DateTimeFormat(current.code, { dateStyle: "medium" }).format(day) : "";
  }
  const when = new Date(s);
  if (!valid(when)) return "";
  return new Intl.DateTimeFormat(current.code, { dateStyle: "medium", timeStyle: "short" }).format(when);
}

export function quote(text) {
  const [open, close] = QUOTES[current.code];
  return open + String(text ?? "") + close;
}
