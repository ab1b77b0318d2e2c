// The DevHlp entry: register blocks in, services of the machine's parts out. The register
// conventions are those of os2/devhlp.h; errors come back in eax with the carry flag set.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "os2/devhlp.h"
#include "sim/cpu/cpu.h"
#include "sim/cpu/interrupts.h"
#include "sim/machine.h"
#include "sim/memory/gdt.h"
#include "sim/memory/physmem.h"
#include "sim/memory/vm.h"
#include "sim/os2/devices.h"
#include "sim/os2/events.h"
#include "sim/os2/sechlp.h"

namespace sim {
namespace {

using tavro::devhlp_regs;

// Carry is bit 0 of flags. The 1 returned says the same to a C++ caller, so a handler can end with
// this call.
int fail(devhlp_regs* r, uint16_t error) {
  r->eax = error;
  r->flags |= 1;
  return 1;
}

// Clears carry and leaves eax alone, so a handler with a result must store it in eax first. On a
// plain success eax still holds what the caller passed in.
int done(devhlp_regs* r) {
  r->flags &= ~1u;
  return 0;
}

// An error code of 0 from a service ends in done, any other in fail.
int answer(devhlp_regs* r, uint16_t error) { return error ? fail(r, error) : done(r); }

// The process whose request the calling thread serves when it came from ring 3; 0 for ring-0
// threads and interrupts, whose context reaches every process's memory.
uint16_t ring3_caller() {
  // A thread without a context counts as ring 0 here and yields 0.
  ThreadContext* t = current_thread();
  return t && t->ring == Ring::program ? t->pid : 0;
}

// Writes an answer where ring-0 code asked for it. As on OS/2, ring 0 is trusted with its
// own pointers (its stacks, its data); only a null pointer is refused.
bool put_bytes(uint32_t linear, const void* src, uint32_t size) {
  if (linear == 0) return false;
  // A linear address of the machine is used directly as a host pointer, without translation.
  std::memcpy(reinterpret_cast<void*>(linear), src, size);
  return true;
}
template <typename T>
bool put(Vm&, uint32_t linear, const T& value) {
  return put_bytes(linear, &value, sizeof value);
}

}  // namespace

// Arms the countdown that vmalloc_refused works through. With nth 3 and count 2 the skip count is
// 2, so the next two allocations pass, the third and fourth are refused and the fifth passes. An
// nth of 0 acts like 1.
void Machine::refuse_vmalloc(uint32_t nth, uint32_t count) {
  std::lock_guard g(refusal_lock_);
  vmalloc_skip_ = nth ? nth - 1 : 0;
  vmalloc_refuse_ = count;
}

// Allocations that are only skipped do not lower this count, so a nonzero answer means that armed
// refusals are still to come.
uint32_t Machine::vmalloc_refusals_left() {
  std::lock_guard g(refusal_lock_);
  return vmalloc_refuse_;
}

// Each call uses up one step of the countdown, skips first and then refusals, so it must run once
// per allocation attempt.
bool Machine::vmalloc_refused() {
  std::lock_guard g(refusal_lock_);
  if (vmalloc_refuse_ == 0) return false;
  if (vmalloc_skip_) {
    vmalloc_skip_--;
    return false;
  }
  vmalloc_refuse_--;
  return true;
}

// Takes one refusal from the atomic count without a lock. A failed exchange reloads left, and the
// loop stops at 0, so the count cannot wrap and two threads cannot take the same refusal. left
// keeps the value from before the decrement, so nonzero means this caller took one.
bool Machine::thread_create_refused() {
  uint32_t left = thread_refusals_.load();
  while (left && !thread_refusals_.compare_exchange_weak(left, left - 1)) {
  }
  return left != 0;
}

int Machine::devhlp(devhlp_regs* r) {
  MachineCode in_machine;
  // This precondition has no error code: a breach ends the process.
  if (!on_native_stack()) {
    std::fprintf(stderr, "sim: DevHlp %#x called off the thread's own stack\n", r->fn);
    std::abort();
  }
  // The probe runs before the dispatch, so it also sees calls that fail or are unknown.
  if (devhlp_probe_) devhlp_probe_(r->fn);
  switch (r->fn) {
    case tavro::DevHlp_VMAlloc: {
      // Tested before the countdown, so calls refused by the configuration do not use it up.
      if (config_.fail_vmalloc) return fail(r, tavro::ERROR_NOT_ENOUGH_MEMORY);
      if (vmalloc_refused()) return fail(r, tavro::ERROR_NOT_ENOUGH_MEMORY);
      uint32_t linear = 0;
      uint16_t e = vm_->alloc(r->eax, r->ecx, r->edi, &linear, ring3_caller());
      if (e) return fail(r, e);
      r->eax = linear;
      return done(r);
    }
    case tavro::DevHlp_VMFree:
      return answer(r, vm_->free(r->eax));
    case tavro::DevHlp_VMLock: {
      // A verify-only lock takes no lock and writes nothing: the range is reachable, for the
      // access asked, in the caller's context.
      if (r->eax & tavro::VMDHL_VERIFY) {
        bool write = r->eax & tavro::VMDHL_WRITE;
        // A length of 0 is checked as one byte, so the address itself is still tested.
        bool ok = vm_->accessible(r->ebx, r->ecx ? r->ecx : 1, write, ring3_caller());
        return ok ? done(r) : fail(r, tavro::ERROR_INVALID_ADDRESS);
      }
      LockHandle handle;
      std::vector<PhysRun> pages;
      // An edi of 0xFFFFFFFF means that no page list is wanted; pages then stays empty and the
      // count stored through edx is 0.
      bool want_pages = r->edi != 0xFFFFFFFF;
      uint16_t e = vm_->lock(r->eax, r->ebx, r->ecx, &handle, want_pages ? &pages : nullptr);
      if (e) return fail(r, e);
      // The caller keeps the handle as raw bytes at esi, and VMUnlock reads the same bytes back
      // from there.
      bool ok = put_bytes(r->esi, handle.bytes, sizeof handle.bytes);
      if (want_pages) {
        for (size_t i = 0; ok && i < pages.size(); i++) {
          tavro::page_list_entry ent = {pages[i].phys, pages[i].size};
          ok = put(*vm_, r->edi + uint32_t(i) * sizeof ent, ent);
        }
      }
      // An edx of 0 means that the caller does not want the count.
      if (ok && r->edx) ok = put(*vm_, r->edx, static_cast<uint32_t>(pages.size()));
      // The lock is already held here. A caller told of a failure would not unlock it, so it is
      // undone before the error goes out.
      if (!ok) {
        vm_->unlock(handle);
        return fail(r, tavro::ERROR_INVALID_ADDRESS);
      }
      return done(r);
    }
    case tavro::DevHlp_VMUnlock: {
      LockHandle handle;
      if (r->esi == 0) return fail(r, tavro::ERROR_INVALID_ADDRESS);
      std::memcpy(handle.bytes, reinterpret_cast<const void*>(r->esi), sizeof handle.bytes);
      return answer(r, vm_->unlock(handle));
    }
    case tavro::DevHlp_VerifyAccess: {
      // Access type: 0 read, 1 read and write.
      bool ok = gdt_->verify_access(static_cast<uint16_t>(r->eax), r->edi, r->ecx, r->ebx & 1,
                                    ring3_caller());
      return ok ? done(r) : fail(r, tavro::ERROR_INVALID_ACCESS);
    }
    case tavro::DevHlp_LinToPageList: {
      std::vector<PhysRun> runs;
      uint16_t e = vm_->lin_to_page_list(r->ebx, r->ecx, r->edx, &runs);
      if (e) return fail(r, e);
      // Entry i goes to edi + i * sizeof ent, and the count reaches eax only after the last entry
      // is stored. An empty list writes nothing and answers 0.
      for (size_t i = 0; i < runs.size(); i++) {
        tavro::page_list_entry ent = {runs[i].phys, runs[i].size};
        if (!put(*vm_, r->edi + uint32_t(i) * sizeof ent, ent))
          return fail(r, tavro::ERROR_INVALID_ADDRESS);
      }
      r->eax = static_cast<uint32_t>(runs.size());
      return done(r);
    }
    case tavro::DevHlp_VirtToLin: {
      uint32_t linear = 0;
      // eax comes in as one 16:16 value, selector and offset, and goes out as a linear address.
      if (!gdt_->to_linear(r->eax, &linear)) return fail(r, tavro::ERROR_INVALID_PARAMETER);
      r->eax = linear;
      return done(r);
    }
    case tavro::DevHlp_AllocPhys: {
      uint32_t phys = 0;
      uint16_t e = vm_->alloc_phys(r->ecx, r->eax, &phys);
      if (e) return fail(r, e);
      r->eax = phys;
      return done(r);
    }
    case tavro::DevHlp_FreePhys:
      return answer(r, vm_->free_phys(r->eax));
    case tavro::DevHlp_VMProcessToGlobal:
    case tavro::DevHlp_VMGlobalToProcess: {
      // The exchange makes this refusal happen once. The function number is tested first, so a
      // ProcessToGlobal call does not use it up.
      if (r->fn == tavro::DevHlp_VMGlobalToProcess && refuse_gtp_.exchange(false))
        return fail(r, tavro::ERROR_NOT_ENOUGH_MEMORY);
      uint32_t out = 0;
      uint16_t e = r->fn == tavro::DevHlp_VMProcessToGlobal
                       ? vm_->process_to_global(r->eax, r->ebx, r->ecx, &out)
                       : vm_->global_to_process(r->eax, r->ebx, r->ecx, &out, ring3_caller());
      if (e) return fail(r, e);
      r->eax = out;
      return done(r);
    }
    case tavro::DevHlp_AllocGDTSelector: {
      // A selector has 13 index bits, so a descriptor table holds at most 8192 entries. The test
      // also bounds the vector below.
      if (r->ecx == 0 || r->ecx > 8192) return fail(r, tavro::ERROR_INVALID_PARAMETER);
      std::vector<uint16_t> sels(r->ecx);
      uint16_t e = gdt_->allocate(sels.data(), r->ecx);
      if (e) return fail(r, e);
      // A selector takes 2 bytes. If the list cannot be delivered the caller has no way to free
      // the selectors, so they are all given back here.
      if (!put_bytes(r->edi, sels.data(), r->ecx * 2)) {
        for (uint16_t s : sels) gdt_->free(s);
        return fail(r, tavro::ERROR_INVALID_ADDRESS);
      }
      return done(r);
    }
    case tavro::DevHlp_PhysToGDTSel:
      return answer(r, gdt_->phys_to_sel(r->eax, r->ecx, static_cast<uint16_t>(r->esi), r->ebx));
    case tavro::DevHlp_GetDOSVar:
      return getdosvar(r);
    default:
      return execution_devhlp(r);
  }
}

// The services of the processor, its events and interrupts.
int Machine::execution_devhlp(devhlp_regs* r) {
  switch (r->fn) {
    case tavro::DevHlp_ProcBlock: {
      BlockResult res = events_->proc_block(r->ebx, r->edi, r->ecx != 0);
      if (res == BlockResult::woken) {
        r->eax = tavro::PB_WOKEN;
        return done(r);
      }
      if (res == BlockResult::refused) return fail(r, tavro::ERROR_INVALID_PARAMETER);
      // A time-out sets carry just as a refusal does, so the caller has to read eax to tell the
      // two apart.
      r->eax = tavro::PB_TIMEOUT;
      r->flags |= 1;
      return 1;
    }
    case tavro::DevHlp_ProcRun:
      // eax gets the number of threads woken; 0 is a success too.
      r->eax = events_->proc_run(r->ebx);
      return done(r);
    case tavro::DevHlp_SetIRQ:
      if (!interrupts_->set_irq(static_cast<int>(r->ebx), r->eax, r->ecx != 0))
        return fail(r, tavro::ERROR_INVALID_PARAMETER);
      return done(r);
    case tavro::DevHlp_UnSetIRQ:
      return interrupts_->unset_irq(static_cast<int>(r->ebx)) ? done(r)
                                                               : fail(r, tavro::ERROR_INVALID_PARAMETER);
    case tavro::DevHlp_SetTimer:
      return interrupts_->set_timer(r->eax) ? done(r) : fail(r, tavro::ERROR_INVALID_PARAMETER);
    case tavro::DevHlp_EOI:
      interrupts_->eoi(static_cast<int>(r->eax));
      return done(r);
    case tavro::DevHlp_Lock: {
      // A long-term lock of the segment a selector describes.
      seg_lock_requests_++;
      Descriptor d;
      uint16_t sel = static_cast<uint16_t>(r->eax);
      uint32_t base = 0;
      if (!gdt_->get(sel, &d) || !gdt_->to_linear(tavro::make_far16(sel, 0), &base))
        return fail(r, tavro::ERROR_INVALID_PARAMETER);
      LockHandle handle;
      // The limit is the last valid offset, so the length is one more: a limit of 0xFFF locks 4096
      // bytes.
      uint16_t e = vm_->lock(tavro::VMDHL_LONG, base, d.limit_bytes() + 1, &handle, nullptr);
      if (e) return fail(r, e);
      uint32_t id = 0;
      // The caller gets only a register back, so the first four bytes of the handle serve as its
      // id, and the whole handle stays in seg_locks_ for DevHlp_Unlock.
      std::memcpy(&id, handle.bytes, sizeof id);
      {
        std::lock_guard g(seg_locks_lock_);
        seg_locks_[id] = handle;
      }
      r->eax = id;
      return done(r);
    }
    case tavro::DevHlp_Unlock: {
      LockHandle handle;
      {
        // Finding and erasing happen under one lock, so of two calls with the same id only one
        // gets the handle. The unlock itself runs after the map's lock is dropped.
        std::lock_guard g(seg_locks_lock_);
        auto it = seg_locks_.find(r->eax);
        if (it == seg_locks_.end()) return fail(r, tavro::ERROR_INVALID_HANDLE);
        handle = it->second;
        seg_locks_.erase(it);
      }
      return answer(r, vm_->unlock(handle));
    }
    case tavro::DevHlp_AttachDD: {
      Devices* devices = Devices::current();
      tavro::os2_idc_table table;
      // The order matters: ebx is tested for null before attach reads the name through it.
      if (!devices || r->ebx == 0 || r->edi == 0 ||
          !devices->attach(reinterpret_cast<const char*>(r->ebx), &table))
        return fail(r, tavro::ERROR_INVALID_PARAMETER);
      std::memcpy(reinterpret_cast<void*>(r->edi), &table, sizeof table);
      return done(r);
    }
    case tavro::DevHlp_Security: {
      if (r->eax != kSecHlpExportTable || r->edi == 0) return fail(r, tavro::ERROR_INVALID_PARAMETER);
      SecHlpTable table = sechlp_table();
      std::memcpy(reinterpret_cast<void*>(r->edi), &table, sizeof table);
      return done(r);
    }
    default:
      // Last stop for numbers that neither switch knows: they are logged and answered with an
      // error, and the machine goes on.
      std::fprintf(stderr, "sim: DevHlp function %#x is not a service of this machine\n", r->fn);
      return fail(r, tavro::ERROR_INVALID_PARAMETER);
  }
}

}  // namespace sim
