// The machine's loader for the driver image: maps its load segments at their link addresses,
// zeroes the rest, checks the image header and fills the import table by module and ordinal,
// as OS/2 loads a physical device driver and fixes up its imports.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "os2/image.h"
#include "os2/imports.h"

namespace sim {

// Answers the address (or value) of an imported service; false when the machine has none.
using ImportResolver =
    std::function<bool(const std::string& module, uint16_t ordinal, uint8_t kind, uint32_t* out)>;
// Provides fresh writable memory at exactly [linear, linear + size).
using ImageMapper = std::function<bool(uint32_t linear, uint32_t size)>;

struct LoadedImage {
  uint32_t start = 0, end = 0;  // the whole image, bss included
  const tavro::qv_image_header* header = nullptr;
  uint32_t imports = 0;         // entries resolved
  uint32_t file_size = 0;
};

// Loads the image file; on failure returns false with a message in *error.
bool load_driver_image(const std::string& path, const ImageMapper& map,
                       const ImportResolver& resolve, LoadedImage* out, std::string* error);

// Link address of a symbol of the image file (its symbol table), 0 when it has none. For
// tests and traces that look at a loaded image's variables.
uint32_t image_symbol_address(const std::string& path, const std::string& name);

// Every named symbol of an ELF file's symbol table (the image, or a test's own program).
struct ElfSymbol {
  std::string name;
  uint32_t address;
  uint32_t size;
  bool global;
  bool function;  // STT_FUNC; data objects are STT_OBJECT
};
std::vector<ElfSymbol> elf_symbols(const std::string& path);

// Writes the selectors made for the 16-bit objects into the image's selector words.
void apply_selector_fixups(const tavro::qv_image_header* header, uint16_t code16, uint16_t data16);

// Fills every entry of an import table [begin, end); false with the first unknown in *error.
bool resolve_imports(tavro::os2_import* begin, tavro::os2_import* end,
                     const ImportResolver& resolve, uint32_t* count, std::string* error);

// The import table of the driver library linked into this process (empty when none is).
std::pair<tavro::os2_import*, tavro::os2_import*> linked_import_table();

}  // namespace sim
