// COM initialisation of the Linux Win32 layer: nothing to initialise, only
// the per-thread count and model that decide the result codes.
#include "vq_win32/win32.h"

namespace {
thread_local int t_comCount = 0;
thread_local DWORD t_comModel = 0;
}  // namespace

HRESULT CoInitializeEx(LPVOID reserved, DWORD coInit) {
  if (reserved != nullptr) return E_INVALIDARG;
  const DWORD model = coInit & COINIT_APARTMENTTHREADED;
  if (t_comCount > 0) {
    if (model != t_comModel) return RPC_E_CHANGED_MODE;
    ++t_comCount;
    return S_FALSE;
  }
  t_comModel = model;
  t_comCount = 1;
  return S_OK;
}

void CoUninitialize() {
  if (t_comCount > 0) --t_comCount;
}
