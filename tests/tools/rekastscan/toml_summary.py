"""Parses a rekastscan configuration with tomllib and prints what the tests check, one item a line."""
import sys
import tomllib

with open(sys.argv[1], "rb") as f:
    doc = tomllib.load(f)

print("tables=" + ",".join(sorted(doc)))
general = doc["general"]
for key in ("input", "ghidra_output", "output", "single_file_output", "patch_syscalls", "patch_cop0", "patch_cache"):
    print(f"general.{key}={general[key]}")
for name in general["stubs"]:
    print("stub=" + name)
for name in general["entry_points"]:
    print("entry_point=" + name)
print(f"skip={general['skip']}")
print(f"critical={doc['performance']['critical']}")
