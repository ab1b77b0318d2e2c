// The entropy pool's interrupt sources.
#pragma once

namespace tavro {

struct gendisk;

// Prepares the per-line timing state of a line that samples randomness.
void rand_initialize_irq(int irq);
// Feeds the pool with the timing of an interrupt of the line.
void add_interrupt_randomness(int irq);
// Gives the disk its timing state (random), when memory allows.
void rand_initialize_disk(gendisk* disk);

}  // namespace tavro
