// Files and folders with the system's file functions' results: folders made, probed, listed;
// files opened, read, written, deleted; temporary file names; temporary files that
// vanish with their handle. Failures return false / nullptr with the last error set to a Windows
// error number (PLAT_ERR_FILE_NOT_FOUND for a missing file, PLAT_ERR_PATH_NOT_FOUND when a folder
// on the way is missing, PLAT_ERR_ACCESS_DENIED, PLAT_ERR_DISK_FULL, ...).
#pragma once

#include "platform/types.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// Folders. Creating a folder that exists already succeeds and keeps it; a file of that name fails
// with PLAT_ERR_ALREADY_EXISTS.
bool plat_create_folder(const char* path);
// Whether the path names an existing folder (a trailing '/' is ignored).
bool plat_is_folder(const char* path);

struct plat_file_info {
  std::string name;          // the last part of the path
  bool is_folder;            // also a link to a folder
  bool is_link = false;      // a symbolic link (what it leads to fills the rest)
  bool is_regular = false;   // a file of data (not a folder, pipe, device or socket)
  uint32_t links = 1;        // the names it has (hard links)
  uint64_t size;             // bytes; 0 for a folder
  uint64_t last_write_time;  // a file time (clock.h)
  // Which file it is: the volume and the file's number on it (plat_same_file).
  uint64_t volume = 0;
  uint64_t index = 0;
};

// Whether two descriptions are of one file (every name and handle of a file agree).
inline bool plat_same_file(const plat_file_info& a, const plat_file_info& b) {
  return a.volume == b.volume && a.index == b.index;
}

// What a path names (a trailing '/' is ignored).
bool plat_path_info(const char* path, plat_file_info* info);
// The entries of a folder whose names match pattern (plat_path_matches; NULL for all), files
// and folders, without "." and "..", ordered by name with letter case ignored, and names that
// differ only in case byte by byte, so that the order never depends on the folder's own.
bool plat_list_folder(const char* folder, const char* pattern,
                      std::vector<plat_file_info>* entries);
// Deletes a file; a folder is refused with PLAT_ERR_ACCESS_DENIED.
bool plat_delete_file(const char* path);

// The temporary folder: $TMPDIR, else /tmp (no trailing '/').
std::string plat_temp_folder();
// A new, unique, empty file in the temporary folder named prefix + six characters + ".tmp"; the
// file stays until deleted. The prefix may not contain '/'.
bool plat_temp_file_name(const char* prefix, std::string* path);

// Files. The handle is a kernel-object handle: plat_close_handle closes it.
enum class plat_file_access { read, write, read_write };
enum class plat_file_disposition {
  create_new,     // fails with PLAT_ERR_FILE_EXISTS when the file exists
  create_always,  // an existing file is emptied
  open_existing,
  open_always,        // created when missing
  truncate_existing,  // must exist; emptied
};
// The file disappears from its folder at once and is gone for good when its last handle closes
// (also when the process dies); reads and writes go on through the handle.
inline constexpr uint32_t PLAT_FILE_DELETE_ON_CLOSE = 0x1;
// A file this call creates is the owner's alone (0600) unless this asks for the mode an ordinary
// new file of the user gets (0666 less the umask).
inline constexpr uint32_t PLAT_FILE_USER_MODE = 0x2;
// Only a regular file is opened: a pipe, a device or a socket is refused with
// PLAT_ERR_ACCESS_DENIED, without waiting on it.
inline constexpr uint32_t PLAT_FILE_REGULAR_ONLY = 0x4;
// Whatever the name leads to is opened without waiting on it: a pipe without a writer, a device
// (which never becomes the process's terminal); one that cannot be opened so (a socket, a pipe
// to write with no reader) is refused with PLAT_ERR_ACCESS_DENIED. What was opened is for the
// caller to judge (plat_handle_info); a handle to anything but a regular file keeps not waiting:
// a read that would wait fails.
inline constexpr uint32_t PLAT_FILE_NO_WAIT = 0x8;

plat_handle plat_file_open(const char* path, plat_file_access access,
                           plat_file_disposition disposition, uint32_t flags);
// Reads up to size bytes from the file position; *done is 0 at the end of the file (not a
// failure).
bool plat_file_read(plat_handle file, void* buffer, uint32_t size, uint32_t* done);
// Reads up to size bytes from the given offset, in one call, as plat_file_read does from the file
// position; the file position is not used.
bool plat_file_read_at(plat_handle file, uint64_t offset, void* buffer, uint32_t size,
                       uint32_t* done);
// Writes all size bytes at the file position; *done tells how many went out before a failure.
bool plat_file_write(plat_handle file, const void* buffer, uint32_t size, uint32_t* done);
// The same at the given offset; the file position is not used.
bool plat_file_write_at(plat_handle file, uint64_t offset, const void* buffer, uint32_t size,
                        uint32_t* done);

enum class plat_seek_origin { begin = 0, current = 1, end = 2 };
// Moves the file position; a position before the start fails with PLAT_ERR_NEGATIVE_SEEK and
// leaves it where it was. position (when not NULL) receives the new position.
bool plat_file_seek(plat_handle file, int64_t distance, plat_seek_origin origin,
                    uint64_t* position);
bool plat_file_size(plat_handle file, uint64_t* size);
// Ends the file at the file position: what lay beyond it is gone and its space given back.
bool plat_file_set_end(plat_handle file);
// Writes the file's data through to the disk.
bool plat_file_flush(plat_handle file);
// Renames a file, replacing a file of the new name in one step.
bool plat_move_file(const char* from, const char* to);

// The path of the file that path names, as writing it would reach it: absolute, "." and ".."
// and repeated '/' resolved, and every symbolic link followed, the last part's too (whose file
// need not exist, and may be too long to; its folder must exist).
bool plat_full_path(const char* path, std::string* full);
// The longest path (bytes, without the terminator) the system opens, and the longest name of
// an entry of folder (bytes).
inline constexpr size_t PLAT_PATH_MAX = 4095;
size_t plat_name_max(const char* folder);
// Unnamed files and claims: how a program keeps what it writes from outliving it.
//
// An unnamed file has no entry in any folder: it is gone with its last handle, however the
// process ends, unless plat_file_link gives it a name. A claim is an advisory lock that one handle
// holds on its file for as long as it stays open; the system drops it when the process ends, also
// when the process is killed. A program that gives a file of its own naming a name only while it
// claims it can tell for sure that an unclaimed file of that naming was left by a process that is
// gone: plat_remove_unclaimed_files deletes those.
//
// Network and FUSE file systems give less: NFS and FUSE hold no unnamed files; NFS emulates claims
// with byte-range locks, which need a handle open for reading and writing; a mount without a lock
// service gives none. Where a file system gives no claims, work goes on unclaimed, and sweeps,
// which cannot lock there either, leave every file alone.
//
// Test settings (the product never sets them; read at each call) make this machine's file
// systems answer so: QUILL_SCAN_TEST_FAIL_CLAIM makes every claim and every sweep's lock fail
// with the errno it names (EBADF, ENOLCK, ENOSYS, EOPNOTSUPP, EINVAL), or with "nfs" refuses with
// EBADF, as NFS does, a claim on a handle not open for reading and a sweep's lock on one not open
// for writing; QUILL_SCAN_TEST_NO_UNNAMED_FILES=1 makes plat_file_create_unnamed fail with
// PLAT_ERR_NOT_SUPPORTED; QUILL_SCAN_TEST_NO_HARD_LINKS=1 makes it fail so too, and every second
// name (plat_file_link, plat_folder_link_file) fail with PLAT_ERR_ACCESS_DENIED, as on FAT and
// many FUSE file systems.

// A new file without a name in folder, with write or read and write access (read alone is
// refused), 0600 unless PLAT_FILE_USER_MODE. PLAT_ERR_NOT_SUPPORTED where the folder's file
// system cannot hold unnamed files.
plat_handle plat_file_create_unnamed(const char* folder, plat_file_access access, uint32_t flags);
// Gives the file a name, path, on the file system it lives on; a name that is taken fails with
// PLAT_ERR_FILE_EXISTS and is left as it was.
bool plat_file_link(plat_handle file, const char* path);
// Claims the file for as long as this handle stays open. A file that another handle holds
// exclusively (a sweep about to delete it) is refused with PLAT_ERR_LOCK_VIOLATION. Where the
// file system gives no claim (see above), true without one. Claim only through a handle open
// for reading and writing.
bool plat_file_claim(plat_handle file);
// A new, unique, empty file in the temporary folder named prefix + eight letters or digits +
// ".tmp", and *claim, a read and write handle to it that claimed it before it had its name. The
// name, and any companion made beside it (the name, "." and more), are the caller's to delete
// before it closes the claim. The prefix may not contain '/'.
bool plat_temp_file_claimed(const char* prefix, std::string* path, plat_handle* claim);
// Deletes the files of folder that no process claims and whose naming says they are the caller's:
// covered_by gives, for the name of an entry, the name of the file whose claim covers it (the
// name itself for a claimed file, that file's for a companion), or an empty text for a name that
// is not the caller's. Only regular files of this user with a single name go, and only while
// the sweep holds them exclusively: their claimed file, or when that is gone, the file itself.
// What cannot be opened for reading and writing, or locked, is left alone, as is everything
// else. The number deleted.
int plat_remove_unclaimed_files(const char* folder,
                                const std::function<std::string(std::string_view)>& covered_by);
// The same in a folder held open (plat_folder_open).
int plat_remove_unclaimed_files(plat_handle folder,
                                const std::function<std::string(std::string_view)>& covered_by);
// plat_remove_unclaimed_files for the names plat_temp_file_claimed makes with prefix and their
// companions.
int plat_remove_unclaimed_temp_files(const char* folder, const char* prefix);

// Folders held open. Work on a folder whose names others may change meanwhile (a file replaced by
// a link to another, the folder itself moved and a link put in its place) goes through a handle
// to it, opened once: each name is then looked up in that folder, whatever its path leads to
// later, and a link under the name is never followed. Names are single entries (no '/').
plat_handle plat_folder_open(const char* path);
// The folder that holds the file path leads to, as writing it would reach it (every link on the
// way followed, a link under the last part too), held open, and the file's name there in *name;
// the file need not exist, its folder must. The path's folder is opened first, and a link under
// the name is read and followed from the folder held, so that the folder held is the one the name
// was looked up in. A path whose last part is a folder itself ("/", ".", ".."): that folder, and
// an empty name.
plat_handle plat_folder_open_for(const char* path, std::string* name);
// Where the folder held is now: its path from the root, which leads to it without a link on the
// way. PLAT_ERR_PATH_NOT_FOUND where it has none (deleted, or moved while its path was read).
bool plat_folder_path(plat_handle folder, std::string* path);
// Whether path, from the root, leads to the folder held with no part of it a link.
bool plat_folder_is_at(plat_handle folder, const char* path);
// What the name of the folder is, without following a link (is_link, and the rest describes the
// link itself). PLAT_ERR_FILE_NOT_FOUND for no such name.
bool plat_folder_entry_info(plat_handle folder, const char* name, plat_file_info* info);
// What the file or folder behind a handle is (its name empty).
bool plat_handle_info(plat_handle handle, plat_file_info* info);
// plat_file_create_unnamed in the folder held.
plat_handle plat_folder_create_unnamed(plat_handle folder, plat_file_access access, uint32_t flags);
// plat_file_open of the name in the folder held; a link under the name is refused with
// PLAT_ERR_CANT_RESOLVE_FILENAME, not followed.
plat_handle plat_folder_file_open(plat_handle folder, const char* name, plat_file_access access,
                                  plat_file_disposition disposition, uint32_t flags);
// plat_file_link to the name in the folder held.
bool plat_folder_link_file(plat_handle folder, const char* name, plat_handle file);
// plat_move_file between two names of the folder held.
bool plat_folder_move_file(plat_handle folder, const char* from, const char* to);
// The same to a name that nothing has: a taken name fails with PLAT_ERR_FILE_EXISTS, and both
// files keep their names. PLAT_ERR_NOT_SUPPORTED, nothing moved, where the folder's file system
// cannot refuse a taken name in the same step.
bool plat_folder_move_file_new(plat_handle folder, const char* from, const char* to);
// Deletes the name from the folder held while it still names the file described (a file whose
// name was given to another meanwhile keeps its name: PLAT_ERR_FILE_NOT_FOUND).
bool plat_folder_delete_file(plat_handle folder, const char* name, const plat_file_info& file);

// Sets disk space aside for the file's first size bytes, so that writing them cannot run out of
// it; the file's size stays. PLAT_ERR_DISK_FULL where the space is not there (nothing is set
// aside then). A file system that writes every changed block anew (copy-on-write: btrfs, ZFS,
// bcachefs, XFS) sets nothing aside for blocks the file has: there the free space it reports must
// hold all size bytes. A file system that cannot set space aside: true, with nothing set aside.
bool plat_file_reserve(plat_handle file, uint64_t size);
// Gives back what plat_file_reserve set aside past the file's end; its size and data stay.
bool plat_file_unreserve(plat_handle file);

// Readies file, made to take the place of the regular file replaced, which has that name in the
// folder held (plat_folder_move_file), before anything is written to it: it gets that file's
// permission bits and access control list (none where that file has none), and its group where
// the process may set it, each read from that very file. A file there that the user may not write
// is refused with PLAT_ERR_ACCESS_DENIED, as writing over it would be. A name that leads nowhere,
// or to another file than the one replaced (a link included), is refused with
// PLAT_ERR_FILE_NOT_FOUND, and nothing is taken.
bool plat_file_take_access_of(plat_handle file, plat_handle folder, const char* name,
                              const plat_file_info& replaced);
