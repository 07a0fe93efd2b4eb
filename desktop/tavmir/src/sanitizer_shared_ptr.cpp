// Only in the sanitizer build. The shared libraries that this binary loads call its copies of
// the standard library's inline shared-pointer code, since an executable's definitions come
// first (JavaScriptCore releases std::shared_ptrs of its own when a JavaScript context goes),
// and UBSan's vptr check in them cannot see the types of libraries built without type
// information: it stops the program. This unit instantiates that code without the check; the
// executable's own objects come first on its link line, so these copies are the ones kept.

#include <memory>

template class std::_Sp_counted_base<__gnu_cxx::_S_atomic>;
