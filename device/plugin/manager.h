// vorn::Manager: the one engine per process that every Velmora instance
// shares. It holds the settings, drives, installed plugins, catalogs, the job
// queue with its worker thread, the screen thread and the screen exchange
// fields that the plugin reads and writes without a lock.
//
// Lock discipline: `mutex` guards every plain member; it is held only for
// short sections, never across file work, downloads or queue calls. The
// process-wide mutex of acquire/release is never taken while `mutex` is held.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device/core/device_info.h"
#include "device/core/json.h"
#include "device/packages/backups.h"
#include "device/packages/catalog_model.h"
#include "device/packages/drives.h"
#include "device/packages/install.h"
#include "device/packages/install_records.h"
#include "device/plugin/catalog_loading.h"
#include "device/plugin/screen_model.h"
#include "device/plugin/settings.h"
#include "device/web/http_request.h"
#include "device/web/http_server.h"
#include "device/web/session_signing.h"
#include "device/web/spake2.h"

namespace vorn {

enum class JobKind : std::int32_t {
    Refresh = 0,
    Install = 1,
    UpdateAll = 2,
    Remove = 3,
    Restore = 4,
    DeleteBackup = 5,
    LocalZip = 6,
    Restart = 7,
};
inline constexpr std::size_t kJobKindCount = 8;

// One unit of device work; the texts by kind:
//   Install: source, id, version, drive     Remove: drive, folder
//   Restore, DeleteBackup: backup path      LocalZip: zip path, name, drive
struct Job {
    JobKind kind = JobKind::Refresh;
    std::string text1;
    std::string text2;
    std::string text3;
    std::string text4;
};

struct JobResult {
    std::int64_t time = 0;  // wall-clock milliseconds
    bool ok = false;
    std::string text;
};

inline constexpr std::size_t kQueueLimit = 50;
inline constexpr std::size_t kHistoryLimit = 50;
inline constexpr std::int32_t kWebPort = 8770;

class Manager {
public:
    using JobBody = std::function<void(Manager&, const Job&)>;

    // One use of the process's Manager, created and started for the first
    // user. Throws when that fails; nothing is recorded then.
    static Manager* acquire();
    // Gives one use back; the last one stops and destroys the Manager.
    static void release();

    Manager();
    ~Manager();
    Manager(const Manager&) = delete;
    Manager& operator=(const Manager&) = delete;

    // The start-up sequence; throws when a thread cannot be created.
    void start();
    // Raises the stop flags, wakes and joins the threads, stops the web
    // service and discards the waiting jobs. Safe to call more than once.
    void teardown();
    bool webEnabled();

    // ---- jobs ----
    bool queueJob(Job job, std::string& error);
    bool isQueued(const Job& job) const;  // mutex held
    bool queueRefresh();
    bool queueInstall(const std::string& source, const std::string& id, const std::string& version,
                      const std::string& drive, std::string& error);
    const CatalogPackage* findPackage(const std::string& source, const std::string& id) const;  // mutex held
    bool queueUpdateAll(std::string& error);
    bool queueRemove(const std::string& drive, const std::string& folder, std::string& error);
    bool queueRestore(const std::string& path, std::string& error);
    bool queueDeleteBackup(const std::string& path, std::string& error);
    bool queueLocalZip(const std::string& path, const std::string& name, const std::string& drive,
                       std::string& error);
    bool queueRestart(std::string& error);
    void cancelJobs();
    bool prepareUpload(const std::string& drive, std::string& error, std::string& path);

    void workerLoop();
    void runJob(const Job& job);
    void finishJob(bool ok, const std::string& text);
    void recordResult(bool ok, const std::string& text);  // mutex held
    // A job's status text: label set, percent -1, the screen redrawn. Takes the mutex.
    void publishStatus(const std::string& text);

    // ---- job bodies ----
    void doRefresh(bool full);
    void doInstall(const std::string& source, const std::string& id, const std::string& version,
                   const std::string& drive);
    void doUpdateAll();
    void doRemove(const std::string& drive, const std::string& folder);
    void doRestore(const std::string& path);
    void doDeleteBackup(const std::string& path);
    void doLocalZip(const std::string& path, const std::string& name, const std::string& drive);
    void doRestart();
    // Helpers of the job bodies (job_bodies.cpp).
    // The status text with a percentage (-1: none). Takes the mutex.
    void publishProgress(const std::string& text, std::int32_t value);
    // The MPC loads plugins only when it starts. Takes the mutex.
    void markRestartNeeded();
    // Install's and LocalZip's drive (mutex held): the installed copy's drive
    // when present, else the named drive without fallback, else the `target`
    // setting when it can take plugins, else the default drive; null: none.
    const Drive* chooseDrive(const std::string& installedDrive, const std::string& named) const;
    // One catalog version onto the drive, with this Manager's status line,
    // history, restart flag and cancel; records exactly one result. Without
    // the mutex.
    bool installFromCatalog(const CatalogPackage& package, const CatalogVersion& version, const Drive& drive);

    // ---- packages on drives (the work itself lives in device/packages) ----
    InstallResult installPackage(const InstallRequest& request);
    bool removePlugin(const Drive& drive, const std::string& folder, std::string& entryPath, std::string& error);
    bool restoreBackup(const Drive& drive, const BackupEntry& entry, std::string& error);
    bool deleteBackup(const BackupEntry& entry, std::string& error);

    // ---- catalogs ----
    // The merged list of every catalog; on the worker, without the mutex.
    void loadCatalogs();
    const InstalledPlugin* findInstalled(const std::string& drive, const std::string& folder) const;  // mutex held
    UpdateList findUpdates() const;  // mutex held
    // The catalog package of an installed plugin: the one of its folder, else
    // one its record matches; null when none.
    const CatalogPackage* packageFor(const InstalledPlugin& plugin) const;  // mutex held

    // ---- settings ----
    void migrateStateFiles();
    void loadConfig();
    bool saveConfig();  // mutex held
    bool applySettings(const Json& body, std::string& error);
    std::string stateFolder() const;  // mutex held

    // ---- screen ----
    ScreenStatus screenStatus();
    ScreenPage screenPage();
    std::int32_t targetIndex();
    void publishList();  // mutex held
    void screenLoop();
    // Screen thread actions and the row list (screen_thread.cpp, screen_status.cpp).
    std::vector<ScreenRow> screenRows() const;  // mutex held
    std::string updateHint() const;             // mutex held
    std::string updateHint(const UpdateList& updates) const;  // the same from a list already found
    // The install target if usable, else the default drive; null when none.
    const Drive* effectiveTarget() const;  // mutex held
    // One turn of the screen thread after its sleep: the List pad, then the inputs.
    void screenTick(ScrollGesture& gesture, std::int32_t& seenGestures);
    // The actions take the mutex themselves; call them without it.
    void scrollRows(std::int32_t first);
    void selectRow(std::int32_t screenRow);
    void setScroll(float fraction);
    void turnPage(std::int32_t direction);
    void pressInstall();
    void pressRemove();
    void pressRestart();
    void setTarget(std::int32_t entry);
    void setWebAccess(bool on);
#ifdef VORN_TEST_HOOKS
    // While raised the screen thread only sleeps, so a test can run the
    // ticks itself (screenTick) at the times its clock gives.
    std::atomic<bool> screenPaused{false};
#endif

    // ---- start-up steps of other parts ----
    void loadPairedDevices();
    void cleanDownloadsAtStart();
    void applyWebState();

    // ---- web service: admission, routing, pairing, sessions, paired devices (web_*.cpp) ----
    // The server's plan callback: the body limit, and the signature check.
    BodyPlan planRequest(HttpRequest& request);
    // The server's route callback: fills the answer in place.
    void routeRequest(HttpRequest& request, HttpResponse& answer);
    // POST /api/upload: queues the stored zip, or removes it.
    void routeUpload(HttpRequest& request, HttpResponse& answer);
    // 403 {"error": text}, with "lockSeconds" while pairing is closed.
    void sendPairingError(HttpResponse& answer, const std::string& error);
    bool pairStart(const std::string& clientShare, std::string& id, std::string& deviceShare, std::string& error);
    bool pairConfirm(const std::string& id, const std::string& clientConfirm, const std::string& deviceName,
                     std::string& deviceConfirm, std::string& error);
    std::int32_t pairingLockSeconds();
    void renewPin();  // mutex held
    bool openSession(const std::string& keyId, const std::string& clientNonce, const std::string& proof,
                     std::string& sessionId, std::string& deviceNonce, std::string& deviceProofText);
    // The session key of a valid signature with a fresh seq (which it uses
    // up), or the empty text.
    std::string verifySignedRequest(const std::string& sessionId, const std::string& method,
                                    const std::string& target, std::uint64_t seq, const std::string& bodyDigest,
                                    const std::string& signature);
    // The /api/state and /api/catalog answers, each built under one holding
    // of the mutex (state_answers.cpp). Take the mutex themselves.
    Json stateJson();
    Json catalogJson();
    void forgetAllDevices();
    void forgetCallingDevice(const std::string& callerSessionKey);
    void clearSessions();
    // tokens.json in the current state folder, mode 0600; logs a failure.
    bool savePairedDevices();  // mutex held

    // ---- locking ----
    mutable std::mutex mutex;
    std::condition_variable wakeUp;

    // ---- thread control ----
    std::thread workerThread;
    std::thread screenThread;
    std::atomic<bool> stopping{false};
    std::atomic<bool> cancelRequested{false};

    // ---- replaceable parts (tests install their own before start) ----
    std::array<JobBody, kJobKindCount> bodies;
    std::function<std::int64_t()> clock;             // monotonic milliseconds
    std::int64_t workerWaitMillis = 10000;           // the idle worker's wake-up
    std::function<DeviceInfo()> deviceInfoReader;
    std::function<std::vector<Drive>()> driveScanner;
    // Called on each Manager that acquire creates, before its start.
    static inline void (*creationHook)(Manager&) = nullptr;

    // ---- jobs ----
    std::deque<Job> queue;
    bool busy = false;
    std::string label;
    std::int32_t percent = -1;
    std::deque<JobResult> history;  // newest first

    // ---- screen exchange: inputs written by the plugin ----
    std::atomic<std::int32_t> pressedButtons{0};
    std::atomic<std::int32_t> rowRequest{-1};
    std::atomic<std::int32_t> targetRequest{-1};
    std::atomic<std::int32_t> webRequest{-1};
    std::atomic<std::int32_t> scrollRequest{-1};
    std::atomic<std::int32_t> padPosition{0};
    std::atomic<std::int32_t> gestureCount{0};
    // ---- screen exchange: outputs read by the plugin's audio callback ----
    std::atomic<bool> padReset{false};
    std::atomic<std::int32_t> screenGeneration{0};
    std::atomic<std::int32_t> selectedRow{-1};
    std::atomic<std::int32_t> selectedPicture{-1};
    std::atomic<std::int32_t> scrollPosition{0};
    std::array<std::atomic<std::int32_t>, kVisibleRows> rowPictures;

    // ---- screen state ----
    std::string selectedKey;
    std::int32_t firstRow = 0;
    std::string removeArmedKey;
    std::int64_t removeArmedUntil = 0;
    std::int64_t restartArmedUntil = 0;
    ScreenPage pageCache;
    bool pageCacheValid = false;
    std::int32_t pageCacheGeneration = 0;
    bool pageCacheArmed = false;

    // ---- status and catalogs ----
    bool needsRestart = false;
    std::int64_t catalogGen = 0;
    std::int64_t catalogTime = 0;
    bool releasesChecked = false;
    std::vector<std::string> catalogErrors;
    std::vector<CatalogPackage> packages;

    // ---- device and storage ----
    DeviceInfo deviceInfo;
    std::vector<Drive> drives;
    std::vector<InstalledPlugin> installed;
    std::vector<BackupEntry> backups;

    // ---- settings ----
    std::vector<CatalogSource> sources;
    std::string target;
    bool beta = false;
    bool web = true;
    std::int32_t slot = 0;

    // ---- web service ----
    std::atomic<bool> webRunning{false};  // the server is started; read by the screen thread too
    std::int32_t webPort = kWebPort;
    std::string pin;
    std::int32_t wrongPinCount = 0;
    std::int32_t pinLockLevel = 0;
    std::int64_t pairingClosedUntil = 0;
    // The server itself.
    WebServer webServer;
#ifdef VORN_TEST_HOOKS
    // When not 0 the server listens here instead of webPort (tests outside a
    // network namespace of their own).
    std::int32_t testWebPort = 0;
#endif
    // Pairing and sessions.
    std::deque<PendingPairing> pendingPairings;  // oldest first, at most 4
    std::vector<std::string> pairedDevices;      // device keys, oldest first, at most 20
    std::deque<Session> sessions;                // oldest first, at most 6 a key and 40 in all

private:
    // Restore and DeleteBackup: the path must be one of the listed backups.
    bool queueBackupJob(JobKind kind, const std::string& path, std::string& error);
    void startThread(std::thread& thread, void (Manager::*entry)());
    // Drops the waiting jobs (mutex held) and hands back the uploads they
    // owned, to be deleted once the mutex is released.
    std::vector<std::string> dropQueuedJobs();
};

// Deletes uploaded zips that no job will install any more.
void deleteDroppedUploads(const std::vector<std::string>& paths);

}  // namespace vorn
