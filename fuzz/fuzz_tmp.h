// A private scratch directory for the fuzz targets that touch files.
#pragma once

#include <string>

namespace fuzz {

// Made once per process under $ZODOROROV_TEST_TMP (else the system's temp
// directory) and removed with everything in it when the process exits.
const std::string& ScratchDir();

// Every byte of a file; empty when it cannot be read.
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& bytes);

}  // namespace fuzz
