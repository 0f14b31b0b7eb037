// Emulated build only: included ahead of an attention translation unit to make its results-only
// copy (TARN_SIM_CHECKS=0). The copy is compiled without the memory-access instrumentation that
// feeds the emulator's checkers, which is most of the time kernel code spends: it computes the same
// results and checks nothing but what the emulated instructions themselves check.
//
// Both copies live in one module, so every name the kernel sources define must differ between
// them: namespace tarn becomes tarn_results_only here (the emulator's own headers are included
// first, so they keep theirs, and its namespace is reachable as sim inside), and the global
// launcher gets a prefix. The launcher of the same name (launchers.cpp) picks a copy at
// each call.
#pragma once

#include "tarn_sim/device.h"
#include "tarn_sim/global_memory.h"
#include "tarn_sim/runtime.h"
#include "tarn_sim/sm90.h"

namespace tarn_results_only {
namespace sim = ::tarn::sim;
}  // namespace tarn_results_only

#define tarn tarn_results_only
#define run_mha_fwd_splitkv_mla results_only_run_mha_fwd_splitkv_mla
