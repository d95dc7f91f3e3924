#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "serverkit/error/error.h"

namespace marrow::service {

// A zip's central directory held against the entries it names, for an import that
// reads the zip through the directory (libarchive's seekable reader). That reader
// takes each entry's place and sizes from the directory and its name from the local
// header it finds there; it only warns when the two give other sizes or checksums,
// and never compares the names. A zip is taken only when it ends with an end record
// (the last one in its final 64 KiB, as libarchive finds it), the directory lies whole
// just before that record (or before the zip64 end record), and every entry the
// directory names has a local header there with the same name and method, no other
// checksum or size (a value the local header leaves at zero is left to the directory),
// and data that overlaps no other entry's nor the directory. Local entries the
// directory leaves out are not looked at: the directory is the zip's word on what it
// holds.
//
// The zip is data, or the file at path when path is not empty. Refusals carry
// BindDataFailed, and their text begins "the archive cannot be read: "; more than
// max_entries entries are refused as the import refuses them.
[[nodiscard]] serverkit::Status CheckZipDirectory(std::string_view data, const std::string& path,
                                                  size_t max_entries);

// Whether the archive begins as a zip does, with a local header. A zip cut short has
// no directory, and is no zip at all to libarchive's seekable reader.
bool BeginsAsZip(std::string_view data, const std::string& path);

}  // namespace marrow::service
