#include "client/SettingsFormPicture.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "platform/ControlChars.h"
#include "platform/FileDescriptor.h"

namespace vendrix {

namespace {

// The smallest BMP: the 14-byte file header and a 40-byte info header.
constexpr off_t kBmpHeadersSize = 54;

// True when `path` holds at least a BMP's headers, beginning with "BM": a renderer that
// reports success but wrote nothing usable must not have its empty file handed out.
bool LooksLikeBmp(const std::string& path) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.Valid()) return false;
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0 || st.st_size < kBmpHeadersSize) return false;
    char magic[2] = {};
    return ::pread(fd.Get(), magic, sizeof magic, 0) == 2 && magic[0] == 'B' && magic[1] == 'M';
}

}  // namespace

SettingsFormPicture::SettingsFormPicture(const std::string& directory, FormPictureRenderer renderer)
    : renderer_(std::move(renderer)) {
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(directory, ec);
    directory_ = ec ? directory : absolute.lexically_normal().string();
    while (directory_.size() > 1 && directory_.back() == '/') directory_.pop_back();
}

std::string SettingsFormPicture::ErrorReply(const std::string& text) {
    return std::string("ERROR") + ctl::RS + text;
}

std::string SettingsFormPicture::WriteFailedText(const std::string& path) {
    return "Failed to create BMP file: \"" + path + "\"";
}

std::string SettingsFormPicture::UuidText(const std::array<std::uint8_t, 16>& bytes) {
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += kHex[bytes[i] >> 4];
        text += kHex[bytes[i] & 0x0F];
    }
    return text;
}

std::string SettingsFormPicture::NewUuid() {
    std::array<std::uint8_t, 16> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return {};
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4: random
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    return UuidText(bytes);
}

bool SettingsFormPicture::EnsureDirectory() const {
    if (directory_.empty()) return false;
    struct stat st {};
    if (::stat(directory_.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    if (errno != ENOENT) return false;
    std::error_code ec;
    const std::filesystem::path parent = std::filesystem::path(directory_).parent_path();
    if (!parent.empty()) std::filesystem::create_directories(parent, ec);
    if (::mkdir(directory_.c_str(), 0750) != 0)
        return errno == EEXIST && ::stat(directory_.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    // The umask may have taken the group's access, which the management application needs.
    return ::chmod(directory_.c_str(), 0750) == 0;
}

std::string SettingsFormPicture::Create() {
    if (!EnsureDirectory()) return ErrorReply(kNoFolderText);
    if (uuid_.empty()) uuid_ = NewUuid();
    const std::string path = directory_ + "/" + uuid_ + ".tmp";
    if (!renderer_) return ErrorReply(kDialogFailedText);
    if (uuid_.empty()) return ErrorReply(WriteFailedText(path));

    // Rendered into a hidden file of its own and renamed over the picture, so a reader never
    // sees a half-written one and the pictures of many requests take the room of one.
    const std::string work = directory_ + "/." + uuid_ + ".part";
    ::unlink(work.c_str());  // left by a render that was cut short
    {
        // Made here, exclusively and with its final mode, before the renderer fills it.
        FileDescriptor fd(::open(work.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640));
        if (!fd.Valid() || ::fchmod(fd.Get(), 0640) != 0) {
            if (fd.Valid()) ::unlink(work.c_str());
            return ErrorReply(WriteFailedText(path));
        }
    }

    FormPictureResult result = renderer_(work);
    if (result == FormPictureResult::Ok && !LooksLikeBmp(work)) result = FormPictureResult::WriteFailed;
    if (result == FormPictureResult::Ok && ::rename(work.c_str(), path.c_str()) == 0) return path;
    if (result == FormPictureResult::Ok) result = FormPictureResult::WriteFailed;

    ::unlink(work.c_str());
    switch (result) {
        case FormPictureResult::DialogFailed:
            return ErrorReply(kDialogFailedText);
        case FormPictureResult::PrepareFailed:
            return ErrorReply(kPrepareFailedText);
        default:
            return ErrorReply(WriteFailedText(path));
    }
}

}  // namespace vendrix
