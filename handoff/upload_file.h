// The file drop: "/upload-file" stores the tablet's file in the incoming folder
// on the user's Desktop and opens it there unless it would run as a program.
//
// The file's content streams into a hidden temporary file inside the incoming
// folder (".quillmere-upload-XXXXXXXXXXXX.part", mode 0644 on POSIX, held by
// its writer while in use, platform/staged_file.h); only a complete, flushed upload is renamed over the stored
// file's name, so an upload that breaks off never replaces a good file, and
// two overlapping uploads of one name leave one of them whole. Temporary files
// that a killed host left behind are removed at the next upload.
#pragma once

#include "platform/http.h"

#include <filesystem>
#include <memory>
#include <string>

namespace quillmere {

// The user's home directory, "Desktop", "Quillmere_Incoming". Throws when the
// home directory cannot be found.
std::filesystem::path incoming_folder();

// The route's file_sink_opener. For the field "file": creates the incoming
// folder (and "Desktop") when missing, removes temporary files left by a host
// that ended without finishing them, reduces the client's name and opens a
// temporary file for the content. Other fields get null. Throws (refusing the
// request) when the folder cannot be made, the name reduces to nothing or the
// temporary file cannot be created. Called on the request's thread.
std::unique_ptr<file_sink> open_upload_sink(request& req, const std::string& field, const std::string& filename);

// The handler of POST "/upload-file": stores the first "file" part under its
// reduced name and, unless it is a runnable file, opens it with the desktop's
// default application and waits for the opener to exit. Answers the status
// reply "success" with 200, or "error" with 500 on any failure (no "file"
// part, a body that broke off, a failed write, an opener that cannot start);
// a temporary file is never left behind. Called on the request's thread.
reply upload_file(request& req);

// Removes the temporary files of this process's uploads still in progress, so
// a host that is asked to end leaves none behind; those uploads then fail.
// Any thread may call it; meant for shutdown.
void remove_unfinished_uploads();

// As remove_unfinished_uploads(), and no upload creates a temporary file
// afterwards (they fail), so none is left when the process ends right after.
// For a host about to end; any thread may call it.
void end_uploads();

} // namespace quillmere
