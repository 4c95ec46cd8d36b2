// A file's MD5 and SHA-256, taken together in one read of it: each piece is
// read once and digested by both at once, each digest on a thread of its own,
// so the slower of the two (MD5) sets the pace, not their sum.
#pragma once

#include <string>

// The digests of the file at path, as lowercase hex. Gives 0, or the error
// number of a failed open or read (EIO when a digest itself fails).
int DigestFile(const std::string &path, std::string *md5, std::string *sha256);
