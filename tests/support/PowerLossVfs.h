#pragma once
// A SQLite file layer for tests that simulates losing power: it wraps the default (unix) layer,
// keeps for every named file the bytes it held at its last sync (its durable image) and the
// writes made since, and at a restart puts each file back to its durable image, optionally with
// the last unsynced write torn in half, and removes the -shm index (memory, gone with the power).
//
// While it lives it is the default layer, so every connection the code under test opens goes
// through it; the destructor makes the earlier default the default again. One at a time.
//
// A power cut is armed at the k-th sync (counted from ResetCounts), before it (the sync fails
// and nothing since the previous sync is durable) or after it (the sync completes). From the cut
// on every write, truncation, sync and deletion fails with an I/O error: the "dead" process may
// go on running, but nothing it does reaches the disk, and no commit after the cut succeeds.
// Failures can also be injected without a cut: an error (EIO, a full disk) at the n-th write,
// once or lasting, or at the n-th sync; a failed sync loses its unsynced writes for good, as the
// kernel drops dirty pages it could not write back.
//
// Syncs are not passed to the disk: durability is what this layer says it is, and the tests
// stay fast. Any thread may call; the state is behind one mutex.
#include <sqlite3.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace vendrix::test {

class PowerLossVfs {
public:
    enum class Loss {
        Unsynced,  // every write since the file's last sync is lost
        TornLast,  // lost as well, but the first half of the last one reached the disk
    };

    PowerLossVfs();
    ~PowerLossVfs();
    PowerLossVfs(const PowerLossVfs&) = delete;
    PowerLossVfs& operator=(const PowerLossVfs&) = delete;

    // Counting restarts from zero; armed cuts and failures are cleared.
    void ResetCounts();
    int Syncs() const;
    int Writes() const;

    // The power goes at the k-th sync from now (1-based): before it, or just after it.
    void CutAtSync(int k, bool afterSync);
    // The power goes now.
    void CutNow();
    bool IsCut() const;
    // The n-th write from now fails with `code` (SQLITE_IOERR_WRITE or SQLITE_FULL): once, or
    // with `lasting` every write from it on, as on a full disk.
    void FailWrite(int n, int code, bool lasting = false);
    // The n-th sync from now fails, once; what it should have made durable never will be.
    void FailSync(int n);
    // Called at the start of every sync, on the syncing thread, before the sync is counted.
    // Set while no connection is open; empty: none.
    void OnSync(std::function<void()> hook) { onSync_ = std::move(hook); }

    // With every connection closed: leaves each file as the disk holds it after the cut (or,
    // without one, as a power loss now would) and lets writes through again.
    void Restart(Loss loss);
    // With every connection closed and the files removed: forgets every file, and the cut.
    void Forget();

    struct File;  // an open file of this layer

private:
    struct Pending {
        bool truncate = false;
        sqlite3_int64 offset = 0;  // the size, for a truncation
        std::string data;
    };
    struct FileState {
        bool exists = false;  // durably
        std::string durable;
        std::vector<Pending> pending;
    };
    static PowerLossVfs& Of(sqlite3_vfs* vfs);
    static PowerLossVfs& Of(sqlite3_file* file);
    static int Open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags);
    static int Delete(sqlite3_vfs* vfs, const char* name, int syncDir);
    static int Access(sqlite3_vfs* vfs, const char* name, int flags, int* out);
    static int FullPathname(sqlite3_vfs* vfs, const char* name, int size, char* out);
    static int Randomness(sqlite3_vfs* vfs, int size, char* out);
    static int Sleep(sqlite3_vfs* vfs, int micro);
    static int CurrentTime(sqlite3_vfs* vfs, double* out);
    static int GetLastError(sqlite3_vfs* vfs, int size, char* out);
    static int CurrentTimeInt64(sqlite3_vfs* vfs, sqlite3_int64* out);

    static int Close(sqlite3_file* file);
    static int Read(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset);
    static int Write(sqlite3_file* file, const void* buffer, int amount, sqlite3_int64 offset);
    static int Truncate(sqlite3_file* file, sqlite3_int64 size);
    static int Sync(sqlite3_file* file, int flags);
    static int FileSize(sqlite3_file* file, sqlite3_int64* size);
    static int Lock(sqlite3_file* file, int level);
    static int Unlock(sqlite3_file* file, int level);
    static int CheckReservedLock(sqlite3_file* file, int* out);
    static int FileControl(sqlite3_file* file, int op, void* arg);
    static int SectorSize(sqlite3_file* file);
    static int DeviceCharacteristics(sqlite3_file* file);
    static int ShmMap(sqlite3_file* file, int region, int size, int extend, void volatile** out);
    static int ShmLock(sqlite3_file* file, int offset, int n, int flags);
    static void ShmBarrier(sqlite3_file* file);
    static int ShmUnmap(sqlite3_file* file, int deleteFlag);
    static int Fetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out);
    static int Unfetch(sqlite3_file* file, sqlite3_int64 offset, void* page);

    static void Apply(std::string& image, const Pending& change);

    sqlite3_vfs vfs_{};
    sqlite3_vfs* real_ = nullptr;
    sqlite3_io_methods methods_{};

    mutable std::mutex mutex_;
    std::map<std::string, FileState> files_;
    int syncs_ = 0;
    int writes_ = 0;
    int cutAt_ = 0;
    bool cutAfter_ = false;
    bool cut_ = false;
    int failWriteAt_ = 0;
    int failWriteCode_ = SQLITE_IOERR_WRITE;
    bool failWriteLasting_ = false;
    int failSyncAt_ = 0;
    std::function<void()> onSync_;
};

}  // namespace vendrix::test
