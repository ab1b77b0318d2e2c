// Per-CPU variables. With one CPU each is one object, the live variable per_cpu__<name>,
// beside its initial image QVRX_PERCPU__<name> and the word QVRX_SZ_PERCPU_<name> holding its
// size. The generated per-CPU table (rows in linux/init/tables/percpu.list) names the three,
// and start_kernel copies every image over its live variable before anything uses one. Both
// start with the same value, so code that runs before start_kernel (tests) sees it too.
//
//   DEFINE_PER_CPU(type, name);              zero
//   DEFINE_PER_CPU(type, name, initialiser); the initialiser's members, without braces
#pragma once
#include "linux/types.h"

#define DEFINE_PER_CPU(type, name, ...)                                  \
  extern "C" const ::tavro::u32 QVRX_SZ_PERCPU_##name = sizeof(type);   \
  extern "C" type const QVRX_PERCPU__##name = {__VA_ARGS__};            \
  extern "C" {                                                           \
  type per_cpu__##name = {__VA_ARGS__};                                  \
  }                                                                      \
  extern "C" type per_cpu__##name
#define DECLARE_PER_CPU(type, name) extern "C" type per_cpu__##name
#define per_cpu(name, cpu) ((void)(cpu), per_cpu__##name)
#define __get_cpu_var(name) per_cpu__##name

namespace tavro {

// One row of the generated per-CPU table.
struct qv_percpu_row {
  const u32* size;
  void* live;
  const void* image;
} __packed;
static_assert(sizeof(qv_percpu_row) == 12);

extern "C" const qv_percpu_row __per_cpu_start[], __per_cpu_end[];
// Copies each row's image over its live variable.
void copy_per_cpu_images(const qv_percpu_row* start, const qv_percpu_row* end);

}  // namespace tavro
