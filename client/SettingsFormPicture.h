#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <string>

namespace vendrix {

// What a form renderer reports: the picture was written, or the stage that failed.
enum class FormPictureResult {
    Ok,
    DialogFailed,   // the Merchant Parameters form could not be made
    PrepareFailed,  // it could not be turned into a still picture
    WriteFailed,    // the picture could not be written to the file
};

// Renders the Merchant Parameters form (current values, password masked) off-screen and writes
// it as an uncompressed BMP to `path`, an empty file that already exists with its final mode:
// the renderer truncates and writes it, and must not create another file. `path` is a working
// file, not the name the reply gives.
// Called on the query socket's thread; a renderer that needs the UI thread hands the work over
// and waits for it.
using FormPictureRenderer = std::function<FormPictureResult(const std::string& path)>;

// "APP SETTINGS FORM": a fresh picture of the form in the documents directory, named by a
// random UUID chosen once per object and ".tmp": every request replaces the one file (renamed
// into place whole), so requests cannot fill the directory. The directory is made (mode 0750)
// when missing; the picture is rendered into a working file of mode 0640 made exclusively, so
// nothing already there is followed. The management application reads (and may remove) it.
//
// Threads: Create runs on the query socket's thread only.
class SettingsFormPicture {
public:
    static constexpr const char* kNoFolderText = "Cannot determine common documents folder for BMP file.";
    static constexpr const char* kDialogFailedText = "Failed to create dialog window.";
    static constexpr const char* kPrepareFailedText = "Failed to prepare dialog for conversion to BMP file.";

    // `directory` relative to the working directory is made absolute here, so that the reply is
    // a full path. A null `renderer` answers that the form cannot be made.
    SettingsFormPicture(const std::string& directory, FormPictureRenderer renderer);

    // The reply: the full path of the picture, or ErrorReply(reason).
    std::string Create();

    // "ERROR", RS and `text`.
    static std::string ErrorReply(const std::string& text);
    // "Failed to create BMP file: \"<path>\"".
    static std::string WriteFailedText(const std::string& path);
    // The 36-character text form of 16 bytes: lower-case hex digits in groups of 8, 4, 4, 4, 12.
    static std::string UuidText(const std::array<std::uint8_t, 16>& bytes);
    // A new random (version 4) UUID in that form; empty when no random bytes could be had.
    static std::string NewUuid();

    const std::string& Directory() const { return directory_; }

private:
    bool EnsureDirectory() const;

    std::string directory_;
    FormPictureRenderer renderer_;
    std::string uuid_;  // the picture's name, chosen at the first request
};

}  // namespace vendrix
