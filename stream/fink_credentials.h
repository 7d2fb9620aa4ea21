#pragma once
// Registrations written by the broker's registration command: one YAML file per survey,
// `<home>/.finkclient/<survey>_credentials.yml`, in the 11.x form (group_id, mytopics,
// password) or the 12.x form (groupid, topics), or both mixed after an update.

#include <filesystem>
#include <string_view>

#include "model/value.h"

namespace pelorn {

std::filesystem::path fink_credentials_path(std::string_view survey, const std::filesystem::path& home);

// The file as a mapping; scalars typed the way the broker's client reads them (null,
// booleans, integers, floats, texts). Throws FinkClientError when the survey is not
// "ztf" or "lsst", the file is missing (the text says how to register), unreadable or
// not a mapping.
Value load_fink_credentials(std::string_view survey, const std::filesystem::path& home);

// The registration text `text` read as the file at `path` (which only names it in errors).
Value parse_fink_credentials(const std::string& text, const std::filesystem::path& path);

}  // namespace pelorn
