// The entropy pool's interrupt sources.
#pragma once

namespace tavro {

// Prepares the per-line timing state of a line that samples randomness.
void rand_initialize_irq(int irq);
// Feeds the pool with the timing of an interrupt of the line.
void add_interrupt_randomness(int irq);

}  // namespace tavro
