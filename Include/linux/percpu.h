// Per-CPU variables. With one CPU each is one object named per_cpu__<name>, the name the
// exported-symbol table and loadable modules know it by.
#pragma once

#define DEFINE_PER_CPU(type, name) type per_cpu__##name
#define DECLARE_PER_CPU(type, name) extern type per_cpu__##name
#define per_cpu(name, cpu) ((void)(cpu), per_cpu__##name)
#define __get_cpu_var(name) per_cpu__##name
