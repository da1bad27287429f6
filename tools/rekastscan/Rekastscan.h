#pragma once

// The analyzer program: rekastscan <input_elf> <output_toml> [sce_symbol_db_dir].
namespace rekast {

// The whole program; returns the process exit code (0 when the configuration was written).
int runRekastscan(int argc, const char* const* argv);

}  // namespace rekast
