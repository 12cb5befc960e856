// An append-only diagnostic text file of header lines the parsers did not recognise.
// Written only while it is a regular file of this process's user with no other name (it is
// created owner-only when missing, opened without following a symbolic link and checked once
// open); anything else standing at its path is left alone, and the log is told once.
// Capped at a size with one rotated copy. Lines are written in batches: at 16 KiB, on Flush,
// and when the object goes.
// Each engine loop has objects of its own on the same paths. The objects of one path in the
// process share the file itself (its descriptor, size, rotation and refusal) under one lock,
// and each holds its own lines until it writes them as one block: blocks of two objects
// never mix, and the cap and the rotation count every object's lines.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace vp {

class DiagnosticFile {
public:
    explicit DiagnosticFile(std::string path, std::uint64_t maxBytes = 1024 * 1024);
    // Appends one header line (name, ": ", raw value) followed by CR LF; credential-like
    // values are written as "<hidden>" (HideSecretLine), control bytes and backslashes
    // as \xHH. Failures are ignored.
    void AppendHeaderLine(std::string_view line);
    // Writes the lines still held.
    void Flush();
    const std::string& Path() const { return path_; }
    // Where the line saying that the file is left alone goes (once).
    void SetLogSink(std::function<void(const std::string&)> sink) { logSink_ = std::move(sink); }
    // Something other than a file of ours stands at the path: nothing is written any more.
    bool Refused() const;

    ~DiagnosticFile();
    DiagnosticFile(const DiagnosticFile&) = delete;
    DiagnosticFile& operator=(const DiagnosticFile&) = delete;

private:
    struct SharedFile; // the file of one path, shared by the objects on it
    // The file of `path`, made when no object holds it.
    static std::shared_ptr<SharedFile> FileAt(const std::string& path);
    void Log(const std::string& line) const;

    std::string path_;
    std::uint64_t maxBytes_;
    std::shared_ptr<SharedFile> file_; // none for an empty path
    std::string pending_;              // whole entries not yet written
    std::function<void(const std::string&)> logSink_;
};

} // namespace vp
