/*
 * Wraps SQLite's default file layer so a test can simulate power loss. Each write and truncate of
 * a named file goes to disk and is also queued as pending for that file; a sync folds that file's
 * queue into a kept copy of its durable content. CutAtSync, CutNow, FailWrite and FailSync arm
 * faults keyed to running write and sync counts, and once cut, every write, truncate, sync and
 * delete fails. Restart then rewrites each followed file from its durable copy, optionally with
 * half of the last pending write, removes the -shm file and clears the faults.
 */
#include "support/PowerLossVfs.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace vendrix::test {

// One open file: SQLite's handle, then the wrapped layer's handle right behind it.
struct PowerLossVfs::File {
    // Must stay the first member: SQLite passes a pointer to this base, and the code casts that
    // pointer back to File.
    sqlite3_file base;
    PowerLossVfs* owner;
    FileState* state;  // null for files without a name (temporary), which are not followed
    // Points just past this struct, into the same block that szOsFile sizes to hold both handles.
    sqlite3_file* real;
};

namespace {

sqlite3_file* Real(sqlite3_file* file) { return reinterpret_cast<PowerLossVfs::File*>(file)->real; }

// A file that cannot be opened gives false; an empty file gives true with no bytes.
bool ReadDisk(const std::string& path, std::string& bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    bytes.assign(std::istreambuf_iterator<char>(in), {});
    return true;
}

}  // namespace

PowerLossVfs::PowerLossVfs() {
    // A null name asks for the default layer, to which every call not changed here is forwarded.
    real_ = sqlite3_vfs_find(nullptr);
    if (real_ == nullptr) throw std::runtime_error("no default SQLite file layer");
    // Version 2 tells SQLite to use the members up to xCurrentTimeInt64 and none after it.
    vfs_.iVersion = 2;
    // SQLite allocates szOsFile bytes per open file: File followed by the real layer's handle. For
    // example, if File takes 32 bytes and the real layer needs 120, each file gets 152.
    vfs_.szOsFile = static_cast<int>(sizeof(File)) + real_->szOsFile;
    vfs_.mxPathname = real_->mxPathname;
    vfs_.zName = "vendrix-powerloss";
    vfs_.pAppData = this;
    vfs_.xOpen = &PowerLossVfs::Open;
    vfs_.xDelete = &PowerLossVfs::Delete;
    vfs_.xAccess = &PowerLossVfs::Access;
    vfs_.xFullPathname = &PowerLossVfs::FullPathname;
    vfs_.xRandomness = &PowerLossVfs::Randomness;
    vfs_.xSleep = &PowerLossVfs::Sleep;
    vfs_.xCurrentTime = &PowerLossVfs::CurrentTime;
    vfs_.xGetLastError = &PowerLossVfs::GetLastError;
    vfs_.xCurrentTimeInt64 = &PowerLossVfs::CurrentTimeInt64;

    // Version 3 includes the shared-memory calls used by WAL and xFetch/xUnfetch.
    methods_.iVersion = 3;
    methods_.xClose = &PowerLossVfs::Close;
    methods_.xRead = &PowerLossVfs::Read;
    methods_.xWrite = &PowerLossVfs::Write;
    methods_.xTruncate = &PowerLossVfs::Truncate;
    methods_.xSync = &PowerLossVfs::Sync;
    methods_.xFileSize = &PowerLossVfs::FileSize;
    methods_.xLock = &PowerLossVfs::Lock;
    methods_.xUnlock = &PowerLossVfs::Unlock;
    methods_.xCheckReservedLock = &PowerLossVfs::CheckReservedLock;
    methods_.xFileControl = &PowerLossVfs::FileControl;
    methods_.xSectorSize = &PowerLossVfs::SectorSize;
    methods_.xDeviceCharacteristics = &PowerLossVfs::DeviceCharacteristics;
    methods_.xShmMap = &PowerLossVfs::ShmMap;
    methods_.xShmLock = &PowerLossVfs::ShmLock;
    methods_.xShmBarrier = &PowerLossVfs::ShmBarrier;
    methods_.xShmUnmap = &PowerLossVfs::ShmUnmap;
    methods_.xFetch = &PowerLossVfs::Fetch;
    methods_.xUnfetch = &PowerLossVfs::Unfetch;

    // The second argument 1 makes this the default layer, so connections that name no layer go
    // through it.
    sqlite3_vfs_register(&vfs_, 1);
}

PowerLossVfs::~PowerLossVfs() {
    // The real layer is made the default again before this one is unregistered.
    sqlite3_vfs_register(real_, 1);
    sqlite3_vfs_unregister(&vfs_);
}

PowerLossVfs& PowerLossVfs::Of(sqlite3_vfs* vfs) { return *static_cast<PowerLossVfs*>(vfs->pAppData); }
PowerLossVfs& PowerLossVfs::Of(sqlite3_file* file) { return *reinterpret_cast<File*>(file)->owner; }

// Zeroes the counters and disarms the triggers, but leaves a cut in force and keeps the recorded
// file states.
void PowerLossVfs::ResetCounts() {
    std::lock_guard lock(mutex_);
    syncs_ = writes_ = 0;
    cutAt_ = failWriteAt_ = failSyncAt_ = 0;
}

int PowerLossVfs::Syncs() const {
    std::lock_guard lock(mutex_);
    return syncs_;
}

int PowerLossVfs::Writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
}

// The count is relative to syncs so far: with 7 syncs done, k = 2 arms the cut at sync 9.
// afterSync decides whether that sync still makes its pending changes durable before the cut.
void PowerLossVfs::CutAtSync(int k, bool afterSync) {
    std::lock_guard lock(mutex_);
    cutAt_ = syncs_ + k;
    cutAfter_ = afterSync;
}

void PowerLossVfs::CutNow() {
    std::lock_guard lock(mutex_);
    cut_ = true;
}

bool PowerLossVfs::IsCut() const {
    std::lock_guard lock(mutex_);
    return cut_;
}

// Counts from writes so far: with 3 done, n = 2 makes write 5 fail with `code`. When lasting,
// every later write fails too; otherwise only that one fails.
void PowerLossVfs::FailWrite(int n, int code, bool lasting) {
    std::lock_guard lock(mutex_);
    failWriteAt_ = writes_ + n;
    failWriteCode_ = code;
    failWriteLasting_ = lasting;
}

// Fails exactly one sync, the nth from now, because Sync compares with equality.
void PowerLossVfs::FailSync(int n) {
    std::lock_guard lock(mutex_);
    failSyncAt_ = syncs_ + n;
}

// Replays one recorded change on an image. A truncate sets the length, cutting or zero-padding. A
// write starting past the end first pads with zero bytes: image "abc" with "XY" at offset 5
// becomes "abc\0\0XY".
void PowerLossVfs::Apply(std::string& image, const Pending& change) {
    if (change.truncate) {
        image.resize(static_cast<std::size_t>(change.offset));
        return;
    }
    const auto end = static_cast<std::size_t>(change.offset) + change.data.size();
    if (image.size() < end) image.resize(end);
    image.replace(static_cast<std::size_t>(change.offset), change.data.size(), change.data);
}

// For every followed file, rebuilds the disk content from the durable copy alone, so pending
// changes are lost. TornLast also applies the first half of the last pending change when it is a
// write, and makes the file exist even if it was never synced.
void PowerLossVfs::Restart(Loss loss) {
    std::lock_guard lock(mutex_);
    for (auto& [path, state] : files_) {
        std::string image = state.durable;
        bool exists = state.exists;
        // For example, a last pending write of 4096 bytes at offset 8192 leaves its first 2048
        // bytes at that offset.
        if (loss == Loss::TornLast && !state.pending.empty() && !state.pending.back().truncate) {
            Pending half = state.pending.back();
            half.data.resize(half.data.size() / 2);
            Apply(image, half);
            exists = true;
        }
        if (exists) {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out.write(image.data(), static_cast<std::streamsize>(image.size()));
        } else {
            std::remove(path.c_str());
        }
        // The -shm file is removed rather than restored, since its content is not followed here.
        std::remove((path + "-shm").c_str());
        state.durable = std::move(image);
        state.exists = exists;
        state.pending.clear();
    }
    // Clears the cut, the counters and the triggers, so the database can be reopened normally.
    cut_ = false;
    syncs_ = writes_ = 0;
    cutAt_ = failWriteAt_ = failSyncAt_ = 0;
}

// Drops every file record, so the next Open of a file takes its current disk content as durable
// again.
void PowerLossVfs::Forget() {
    std::lock_guard lock(mutex_);
    files_.clear();
    cut_ = false;
    syncs_ = writes_ = 0;
    cutAt_ = failWriteAt_ = failSyncAt_ = 0;
}

// ---- the file layer -------------------------------------------------------------------------

int PowerLossVfs::Open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
    PowerLossVfs& self = Of(vfs);
    File* f = reinterpret_cast<File*>(file);
    // pMethods stays null until the real open succeeds, so a handle that failed to open has no
    // methods for SQLite to call.
    f->base.pMethods = nullptr;
    f->owner = &self;
    f->state = nullptr;
    // The real handle lives in the bytes that szOsFile reserved right after File.
    f->real = reinterpret_cast<sqlite3_file*>(f + 1);
    const int rc = self.real_->xOpen(self.real_, name, f->real, flags, outFlags);
    if (rc != SQLITE_OK) return rc;
    // Unnamed and delete-on-close files get no state, so their writes pass through and are never
    // recorded.
    if (name != nullptr && (flags & SQLITE_OPEN_DELETEONCLOSE) == 0) {
        std::lock_guard lock(self.mutex_);
        // One state per name, shared by every handle open on that file.
        auto [it, added] = self.files_.try_emplace(name);
        if (added) {
            // A file met for the first time is taken as durable as it is.
            it->second.exists = ReadDisk(name, it->second.durable);
        }
        f->state = &it->second;
    }
    f->base.pMethods = &self.methods_;
    return SQLITE_OK;
}

int PowerLossVfs::Delete(sqlite3_vfs* vfs, const char* name, int syncDir) {
    PowerLossVfs& self = Of(vfs);
    std::lock_guard lock(self.mutex_);
    // Once cut, a delete fails like every other change.
    if (self.cut_) return SQLITE_IOERR_DELETE;
    const int rc = self.real_->xDelete(self.real_, name, syncDir);
    // A deleted file is recorded as gone with nothing pending, so Restart removes it instead of
    // rewriting it.
    if (rc == SQLITE_OK) {
        auto it = self.files_.find(name);
        if (it != self.files_.end()) {
            it->second.exists = false;
            it->second.durable.clear();
            it->second.pending.clear();
        }
    }
    return rc;
}

// The pass-through calls change no file content, so nothing is recorded for them.
int PowerLossVfs::Access(sqlite3_vfs* vfs, const char* name, int flags, int* out) {
    sqlite3_vfs* real = Of(vfs).real_;
    return real->xAccess(real, name, flags, out);
}

int PowerLossVfs::FullPathname(sqlite3_vfs* vfs, const char* name, int size, char* out) {
    sqlite3_vfs* real = Of(vfs).real_;
    return real->xFullPathname(real, name, size, out);
}

int PowerLossVfs::Randomness(sqlite3_vfs* vfs, int size, char* out) {
    sqlite3_vfs* real = Of(vfs).real_;
    return real->xRandomness(real, size, out);
}

int PowerLossVfs::Sleep(sqlite3_vfs* vfs, int micro) {
    sqlite3_vfs* real = Of(vfs).real_;
    return real->xSleep(real, micro);
}

int PowerLossVfs::CurrentTime(sqlite3_vfs* vfs, double* out) {
    sqlite3_vfs* real = Of(vfs).real_;
    return real->xCurrentTime(real, out);
}

int PowerLossVfs::GetLastError(sqlite3_vfs* vfs, int size, char* out) {
    sqlite3_vfs* real = Of(vfs).real_;
    return real->xGetLastError(real, size, out);
}

int PowerLossVfs::CurrentTimeInt64(sqlite3_vfs* vfs, sqlite3_int64* out) {
    sqlite3_vfs* real = Of(vfs).real_;
    return real->xCurrentTimeInt64(real, out);
}

// Only the real handle is closed; the file's record stays in files_, so Restart can still rebuild
// it.
int PowerLossVfs::Close(sqlite3_file* file) {
    sqlite3_file* real = Real(file);
    return real->pMethods->xClose(real);
}

// Reads go straight to disk, which still holds pending writes, so before a restart the database
// sees everything it wrote.
int PowerLossVfs::Read(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
    sqlite3_file* real = Real(file);
    return real->pMethods->xRead(real, buffer, amount, offset);
}

int PowerLossVfs::Write(sqlite3_file* file, const void* buffer, int amount, sqlite3_int64 offset) {
    PowerLossVfs& self = Of(file);
    File* f = reinterpret_cast<File*>(file);
    std::lock_guard lock(self.mutex_);
    // Counted before the cut and fault checks, so refused writes still advance the count that
    // FailWrite is keyed to.
    ++self.writes_;
    if (self.cut_) return SQLITE_IOERR_WRITE;
    if (self.failWriteAt_ != 0 && self.writes_ >= self.failWriteAt_) {
        if (!self.failWriteLasting_) self.failWriteAt_ = 0;
        return self.failWriteCode_;
    }
    const int rc = f->real->pMethods->xWrite(f->real, buffer, amount, offset);
    // Only writes the disk accepted are queued; durable content changes only at a sync.
    if (rc == SQLITE_OK && f->state != nullptr) {
        f->state->pending.push_back(
            Pending{false, offset, std::string(static_cast<const char*>(buffer), static_cast<std::size_t>(amount))});
    }
    return rc;
}

int PowerLossVfs::Truncate(sqlite3_file* file, sqlite3_int64 size) {
    PowerLossVfs& self = Of(file);
    File* f = reinterpret_cast<File*>(file);
    std::lock_guard lock(self.mutex_);
    if (self.cut_) return SQLITE_IOERR_TRUNCATE;
    const int rc = f->real->pMethods->xTruncate(f->real, size);
    // The new size is kept in the offset field; Restart never tears a truncate.
    if (rc == SQLITE_OK && f->state != nullptr) f->state->pending.push_back(Pending{true, size, std::string()});
    return rc;
}

int PowerLossVfs::Sync(sqlite3_file* file, int /*flags*/) {
    PowerLossVfs& self = Of(file);
    File* f = reinterpret_cast<File*>(file);
    // The hook runs before the lock is taken, so it can call members such as CutNow that take the
    // same lock.
    if (self.onSync_) self.onSync_();
    std::lock_guard lock(self.mutex_);
    // Counted before the cut check, as writes are.
    ++self.syncs_;
    if (self.cut_) return SQLITE_IOERR_FSYNC;
    if (self.syncs_ == self.failSyncAt_) {
        self.failSyncAt_ = 0;
        // As the kernel does with dirty pages it could not write back: the file still reads
        // them, the disk never gets them unless they are written again.
        if (f->state != nullptr) f->state->pending.clear();
        return SQLITE_IOERR_FSYNC;
    }
    // A cut before the sync: the pending changes never become durable and this sync fails.
    if (self.syncs_ == self.cutAt_ && !self.cutAfter_) {
        self.cut_ = true;
        return SQLITE_IOERR_FSYNC;
    }
    // Only this file's pending changes become durable; other files keep theirs until they are
    // synced.
    if (f->state != nullptr) {
        for (const Pending& change : f->state->pending) Apply(f->state->durable, change);
        f->state->pending.clear();
        // A file that was created and then synced survives a restart.
        f->state->exists = true;
    }
    // A cut after the sync: this sync succeeds and its changes are kept, but every later change
    // fails.
    if (self.syncs_ == self.cutAt_) self.cut_ = true;
    return SQLITE_OK;
}

int PowerLossVfs::FileSize(sqlite3_file* file, sqlite3_int64* size) {
    sqlite3_file* real = Real(file);
    return real->pMethods->xFileSize(real, size);
}

int PowerLossVfs::Lock(sqlite3_file* file, int level) {
    sqlite3_file* real = Real(file);
    return real->pMethods->xLock(real, level);
}

int PowerLossVfs::Unlock(sqlite3_file* file, int level) {
    sqlite3_file* real = Real(file);
    return real->pMethods->xUnlock(real, level);
}

int PowerLossVfs::CheckReservedLock(sqlite3_file* file, int* out) {
    sqlite3_file* real = Real(file);
    return real->pMethods->xCheckReservedLock(real, out);
}

int PowerLossVfs::FileControl(sqlite3_file* file, int op, void* arg) {
    sqlite3_file* real = Real(file);
    return real->pMethods->xFileControl(real, op, arg);
}

int PowerLossVfs::SectorSize(sqlite3_file* file) {
    sqlite3_file* real = Real(file);
    return real->pMethods->xSectorSize(real);
}

int PowerLossVfs::DeviceCharacteristics(sqlite3_file* file) {
    sqlite3_file* real = Real(file);
    // Nothing is promised beyond what a plain disk gives: no atomic or safe-append writes. A
    // power-safe overwrite stays as the unix layer says (a torn write spoils only its own range).
    return real->pMethods->xDeviceCharacteristics(real) &
           ~(SQLITE_IOCAP_ATOMIC | SQLITE_IOCAP_SAFE_APPEND | SQLITE_IOCAP_SEQUENTIAL |
             SQLITE_IOCAP_BATCH_ATOMIC | SQLITE_IOCAP_ATOMIC512 |
             SQLITE_IOCAP_ATOMIC1K | SQLITE_IOCAP_ATOMIC2K | SQLITE_IOCAP_ATOMIC4K | SQLITE_IOCAP_ATOMIC8K |
             SQLITE_IOCAP_ATOMIC16K | SQLITE_IOCAP_ATOMIC32K | SQLITE_IOCAP_ATOMIC64K);
}

// Shared-memory calls go straight through and are not recorded; Restart removes the -shm file
// instead.
int PowerLossVfs::ShmMap(sqlite3_file* file, int region, int size, int extend, void volatile** out) {
    sqlite3_file* real = Real(file);
    return real->pMethods->xShmMap(real, region, size, extend, out);
}

int PowerLossVfs::ShmLock(sqlite3_file* file, int offset, int n, int flags) {
    sqlite3_file* real = Real(file);
    return real->pMethods->xShmLock(real, offset, n, flags);
}

void PowerLossVfs::ShmBarrier(sqlite3_file* file) {
    sqlite3_file* real = Real(file);
    real->pMethods->xShmBarrier(real);
}

int PowerLossVfs::ShmUnmap(sqlite3_file* file, int deleteFlag) {
    sqlite3_file* real = Real(file);
    return real->pMethods->xShmUnmap(real, deleteFlag);
}

int PowerLossVfs::Fetch(sqlite3_file*, sqlite3_int64, int, void** out) {
    *out = nullptr;  // no memory mapping: every read goes through Read
    return SQLITE_OK;
}

// Fetch never maps anything, so there is nothing to release.
int PowerLossVfs::Unfetch(sqlite3_file*, sqlite3_int64, void*) { return SQLITE_OK; }

}  // namespace vendrix::test
