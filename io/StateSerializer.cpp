#include "io/StateSerializer.h"

#include <stdexcept>

namespace Velor {

bool StateSerializer::save(const std::string&, Solver&, World&) { throw std::runtime_error("Invalid directory."); }
bool StateSerializer::load(const std::string&, Solver&, World&) { throw std::runtime_error("File not found."); }
bool StateSerializer::validate(const std::string&) { return false; }
StateInfo StateSerializer::getStateInfo(const std::string&) { throw std::runtime_error("File not found."); }
uint32_t StateSerializer::computeCRC32(const uint8_t*, std::size_t) { return 0; }
void StateSerializer::initCrcTable() {}

} // namespace Velor
