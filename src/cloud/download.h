// Fetching one file over HTTP into a directory on the board.
#pragma once

// Downloads url to dir/name, creating dir (and its parents) when missing; an existing
// dir/name is left alone and nothing is fetched. 1 when dir cannot be created, else 0
// (downloaded, skipped, or failed after the directory step, reported on standard error).
// A file that cannot be written whole is removed.
int download_file(const char* url, char* dir, char* name);
