#pragma once
// Table exports as astropy (VOTable) and pyarrow (Parquet) read them, through
// tests/tools/read_table_export.py in the venv scripts/setup --tests makes.

#include <filesystem>

#include <nlohmann/json.hpp>

namespace pelorn::test {

// {"columns": [{name, type, ucd, unit, description, xtype}], "rows": [[text or null]]},
// and "row_groups" for Parquet. A reader that fails, or is not installed, fails the test
// and gives an empty table.
nlohmann::json read_table_export(const std::filesystem::path& file);

}  // namespace pelorn::test
