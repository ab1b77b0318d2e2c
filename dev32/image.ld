/* The driver image: one freestanding ELF at its fixed address in the kernel half. The image
   header comes first so that the machine's loader finds the 16-bit objects and the imports. */
ENTRY(qv_image_header_start)
SECTIONS
{
  . = 0xC0100000;
  __qv_image_start = .;
  .qvheader : { KEEP(*(.qvheader)) }
  . = ALIGN(4096);
  __qv_data16_start = .;
  .data16 : { KEEP(*(.data16.headers)) KEEP(*(.data16 .data16.*)) }
  __qv_data16_end = .;
  . = ALIGN(4096);
  __qv_text16_start = .;
  .text16 : { KEEP(*(.text16 .text16.*)) }
  __qv_text16_end = .;
  . = ALIGN(4096);
  __qv_text32_start = .;
  _text = .;
  .text : { *(.text .text.*) }
  . = ALIGN(4096);
  .rodata : { *(.rodata .rodata.*) }
  __qv_text32_end = .;
  _etext = .;
  . = ALIGN(4096);
  __qv_data32_start = .;
  .data : { *(.data .data.*) }
  . = ALIGN(16);
  __qv_imports_start = .;
  os2imports : { KEEP(*(os2imports)) }
  __qv_imports_end = .;
  . = ALIGN(4);
  __qv_fixups_start = .;
  os2fixups : { KEEP(*(os2fixups)) }
  __qv_fixups_end = .;
  . = ALIGN(16);
  .init_array : { __qv_init_array_start = .; KEEP(*(.init_array .init_array.* .ctors .ctors.*)) __qv_init_array_end = .; }
  .bss : { *(.bss .bss.*) *(COMMON) }
  __qv_data32_end = .;
  . = ALIGN(4096);
  __qv_image_end = .;
  /DISCARD/ : { *(.comment) *(.note*) *(.eh_frame*) *(.gcc_except_table*) }
}
