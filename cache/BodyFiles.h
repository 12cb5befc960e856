// The body files of the cache below its root: creating one for a copy being stored, writing it
// as the response is relayed, closing it once whole, removing it, and keeping the bodies within
// the size limit (the least recently used copies make room). A body being written is a
// BodyWrite: a handle that, unless it was kept, removes its file when it goes, so that no path
// out of a store leaves half a body behind. Each store has its own BodyFiles on its own thread;
// what must be one thing for all of them (the files being written, the octets they reserve,
// the file numbers) is a BodyFilesShared.
#pragma once

#include "cache/CachePaths.h"
#include "cache/SharedLock.h"
#include "http/HttpDate.h"
#include "platform/FileNumbers.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vp {

// What the BodyFiles of the stores of one index share.
struct BodyFilesShared {
    std::shared_ptr<platform::FileNumberTable> fileNumbers = std::make_shared<platform::FileNumberTable>();
    std::atomic<std::int64_t> bytesBeingStored{0}; // the bodies being written, at least their Content-Length

    mutable SharedLock lock; // over the two maps
    // The bodies being written by every store: their files, and their resources with their
    // Vary values (Resource NUL Vary_Values), each with the flag that tells its body it was
    // superseded (BodyFiles::Supersede).
    using Superseded = std::shared_ptr<std::atomic<bool>>;
    std::map<std::string, Superseded> writingFiles;
    std::map<std::string, Superseded> writingVariants;
};

class BodyFiles;

// The file a body is written to until it is whole and renamed to `path`, its copy's name: one
// of its own for every body (its row's serial), which escaping never writes ("%T"), so that the
// name of a copy only ever holds a whole body.
std::string IncomingPath(const std::string& path, std::int64_t serial);

// One body being written, from its creation to its end: kept (Keep) once its copy is in the
// index, abandoned (its file closed and removed, its room given back) otherwise.
class BodyWrite {
public:
    BodyWrite() = default;
    ~BodyWrite() { Abandon(); }
    BodyWrite(BodyWrite&& other) noexcept { *this = std::move(other); }
    BodyWrite& operator=(BodyWrite&& other) noexcept;
    BodyWrite(const BodyWrite&) = delete;
    BodyWrite& operator=(const BodyWrite&) = delete;

    bool Active() const { return files_ != nullptr; }
    // A newer answer for the same variant took its place (BodyFiles::Supersede), in this
    // store or another one: its row and its file are no longer this body's, and nothing of it
    // is to be kept.
    bool Superseded() const { return superseded_ && superseded_->load(); }
    // Appends octets to the file; false when writing failed.
    bool Append(std::string_view octets, DateTime now);
    // Flushes and closes the file and checks that it is still the regular file written, with
    // every octet: "" when so, else why not (the file is then abandoned by the caller).
    std::string Close();
    // Renames the closed file to the copy's name; false (errno set) when it cannot.
    bool MoveIntoPlace();
    // The copy's room in the bytes being stored: at least `octets` from now on.
    void Reserve(std::int64_t octets);
    // The body is the stored copy's now: its file stays, its room is the copy's.
    void Keep();
    // Closes and removes the file (unless the body was superseded: the file at its path is
    // then another body's) and gives its room back (what the destructor does).
    void Abandon();
    bool StalledFor(DateTime now, std::int64_t stallSeconds) const;

    const std::string& Resource() const { return resource_; }
    const std::string& VaryValues() const { return varyValues_; }
    const std::string& Path() const { return path_; }     // the copy's name
    const std::string& FilePath() const { return file_; } // where the body is now
    std::int64_t Serial() const { return serial_; }
    int FileNumber() const { return fileNumber_; }
    std::int64_t Written() const { return written_; }
    std::int64_t Expected() const { return expected_; } // the response's Content-Length; 0 when it gave none
    std::int64_t Reserved() const { return reserved_; }
    DateTime LastWrite() const { return lastWrite_; }

private:
    friend class BodyFiles;
    void CloseFile();
    void Release(); // no longer being written

    BodyFiles* files_ = nullptr;
    std::string resource_;
    std::string varyValues_;
    std::string path_;
    std::string file_;
    std::int64_t serial_ = 0;
    int fileNumber_ = 0;
    std::int64_t written_ = 0;
    std::int64_t expected_ = 0;
    std::int64_t reserved_ = 0; // counted in bytesBeingStored: expected_, or written_ when more
    DateTime lastWrite_{};
    BodyFilesShared::Superseded superseded_;
};

// Where the copies to remove for room come from (the index) and how they go.
struct EvictionSource {
    std::function<std::int64_t()> storedBytes; // the bodies of the complete copies, now
    // The least recently used complete copies: body file and octets, a few at a time.
    std::function<std::vector<std::pair<std::string, std::int64_t>>()> leastUsed;
    std::function<void(const std::string& path)> removeRows; // of the copies of that body file
};

struct Eviction {
    bool room = false; // `needed` fits now
    std::int64_t copies = 0;
    std::int64_t bytes = 0;
};

class BodyFiles {
public:
    BodyFiles() : shared_(std::make_shared<BodyFilesShared>()) {}
    // From now on one of the stores of an index (nothing may be open yet).
    void Share(std::shared_ptr<BodyFilesShared> shared);
    void SetRoot(std::string root) { root_ = std::move(root); }
    const std::string& Root() const { return root_; }

    // Creates the body file of the copy named `path` whose row has `serial` (at the incoming
    // path of both) for one variant of a resource, reserving `expected` octets. Nullopt with
    // the errno value in *error when it cannot.
    std::optional<BodyWrite> Create(const std::string& path, std::int64_t serial, const std::string& resource,
                                    const std::string& varyValues, std::int64_t expected, DateTime now, int* error);
    // The folders of `names` (CreateLocal_Path); files standing in their way that no body is
    // being written to are removed and listed in *removed.
    bool MakeFolders(const CacheNames& names, std::vector<std::string>* removed, std::string* why);
    // What stands at the path of a new body file: a regular file (no row names it, no body is
    // written to it) is removed; anything else is in the way ("" when the place is free).
    std::string ClearPlace(const std::string& path);
    bool Remove(const std::string& path); // a regular file inside the root only

    // The body being written for this variant by any store, if one is, is superseded by a
    // newer answer: it no longer counts as being written, and its Append fails from now on.
    // Its file's path, which the caller removes (with the body's row); nullopt when none was.
    std::optional<std::string> Supersede(const std::string& resource, const std::string& varyValues);

    // By any store of the index.
    bool BeingWritten(const std::string& path) const;
    std::int64_t BytesBeingStored() const { return shared_->bytesBeingStored.load(); }

    // Removes least recently used copies (never the one at `keep`) until `needed` more octets
    // fit within `limit` beside the bodies being written.
    Eviction MakeRoom(std::int64_t needed, std::int64_t limit, const std::string& keep, const EvictionSource& source);

    int OpenCount() const { return numbers_.OpenCount(); } // of this store
    int LowestFreeFileNumber() const { return numbers_.LowestFree(); }

private:
    friend class BodyWrite;

    std::shared_ptr<BodyFilesShared> shared_;
    platform::FileNumbers numbers_;
    std::string root_;
};

} // namespace vp
