// SPDX-License-Identifier: MIT
#include "accessible_name.h"

#include <commctrl.h>
// windows.h first: oleacc.h relies on its types.
#include <oleacc.h>

#include <utility>

#include "windows_text.h"

namespace kvt::win32 {

namespace {

// Interfaces are named by __uuidof: mingw-w64's import library of oleacc.dll gives IID_IAccessible
// as the DLL's exported data, and taken without dllimport that symbol is the import's address, no
// GUID.

// The system's accessible object of a control, with another name for the control itself: every
// call but get_accName(CHILDID_SELF) goes to the system's object unchanged.
class TNamedAccessible final : public IAccessible {
 public:
  // Takes over the caller's reference to `standard` without an AddRef of its own, so the caller
  // must not release it afterwards. The name is copied.
  TNamedAccessible(IAccessible* standard, const std::wstring& name)
      : standard_(standard), name_(name) {}
  // A copy would hold the same `standard_` without a reference of its own, and the two destructors
  // would release it twice.
  TNamedAccessible(const TNamedAccessible&) = delete;
  TNamedAccessible& operator=(const TNamedAccessible&) = delete;

  // IUnknown. Interfaces other than these (IEnumVARIANT, IOleWindow, ...) are the system
  // object's own.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    // These three must be answered here: passed on, the request would hand the client the system's
    // object, and with it the system's name. IAccessible derives from IDispatch and that from
    // IUnknown, so one pointer serves all three.
    if (iid == __uuidof(IUnknown) || iid == __uuidof(IDispatch) || iid == __uuidof(IAccessible)) {
      *object = static_cast<IAccessible*>(this);
      // The pointer handed out carries a reference, which the client gives back with Release.
      AddRef();
      return S_OK;
    }
    return standard_->QueryInterface(iid, object);
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ::InterlockedIncrement(&references_); }
  ULONG STDMETHODCALLTYPE Release() override {
    // The count is kept in a local because `references_` is gone once the object has deleted
    // itself.
    const ULONG left = ::InterlockedDecrement(&references_);
    if (left == 0) delete this;
    return left;
  }

  // IDispatch.
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {
    return standard_->GetTypeInfoCount(count);
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT index, LCID locale, ITypeInfo** info) override {
    return standard_->GetTypeInfo(index, locale, info);
  }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID iid, LPOLESTR* names, UINT count, LCID locale,
                                          DISPID* ids) override {
    return standard_->GetIDsOfNames(iid, names, count, locale, ids);
  }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID iid, LCID locale, WORD flags,
                                   DISPPARAMS* parameters, VARIANT* result, EXCEPINFO* exception,
                                   UINT* bad_argument) override {
    return standard_->Invoke(id, iid, locale, flags, parameters, result, exception, bad_argument);
  }

  // IAccessible.
  HRESULT STDMETHODCALLTYPE get_accName(VARIANT child, BSTR* name) override {
    // The type is checked before `lVal`, which means something only in a VT_I4 variant.
    // CHILDID_SELF is 0, so a child numbered 1 still gets its name from the system's object.
    if (child.vt != VT_I4 || child.lVal != CHILDID_SELF) return standard_->get_accName(child, name);
    if (name == nullptr) return E_POINTER;
    *name = ::SysAllocString(name_.c_str());
    // The string is a fresh allocation that the client frees. An empty name still gives S_OK with
    // an empty string; null comes back only when memory runs out.
    return *name != nullptr ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT STDMETHODCALLTYPE get_accParent(IDispatch** parent) override {
    return standard_->get_accParent(parent);
  }
  HRESULT STDMETHODCALLTYPE get_accChildCount(long* count) override {
    return standard_->get_accChildCount(count);
  }
  HRESULT STDMETHODCALLTYPE get_accChild(VARIANT child, IDispatch** object) override {
    return standard_->get_accChild(child, object);
  }
  HRESULT STDMETHODCALLTYPE get_accValue(VARIANT child, BSTR* value) override {
    return standard_->get_accValue(child, value);
  }
  HRESULT STDMETHODCALLTYPE get_accDescription(VARIANT child, BSTR* description) override {
    return standard_->get_accDescription(child, description);
  }
  HRESULT STDMETHODCALLTYPE get_accRole(VARIANT child, VARIANT* role) override {
    return standard_->get_accRole(child, role);
  }
  HRESULT STDMETHODCALLTYPE get_accState(VARIANT child, VARIANT* state) override {
    return standard_->get_accState(child, state);
  }
  HRESULT STDMETHODCALLTYPE get_accHelp(VARIANT child, BSTR* help) override {
    return standard_->get_accHelp(child, help);
  }
  HRESULT STDMETHODCALLTYPE get_accHelpTopic(BSTR* file, VARIANT child, long* topic) override {
    return standard_->get_accHelpTopic(file, child, topic);
  }
  HRESULT STDMETHODCALLTYPE get_accKeyboardShortcut(VARIANT child, BSTR* shortcut) override {
    return standard_->get_accKeyboardShortcut(child, shortcut);
  }
  HRESULT STDMETHODCALLTYPE get_accFocus(VARIANT* focus) override {
    return standard_->get_accFocus(focus);
  }
  HRESULT STDMETHODCALLTYPE get_accSelection(VARIANT* selection) override {
    return standard_->get_accSelection(selection);
  }
  HRESULT STDMETHODCALLTYPE get_accDefaultAction(VARIANT child, BSTR* action) override {
    return standard_->get_accDefaultAction(child, action);
  }
  HRESULT STDMETHODCALLTYPE accSelect(long flags, VARIANT child) override {
    return standard_->accSelect(flags, child);
  }
  HRESULT STDMETHODCALLTYPE accLocation(long* left, long* top, long* width, long* height,
                                        VARIANT child) override {
    return standard_->accLocation(left, top, width, height, child);
  }
  HRESULT STDMETHODCALLTYPE accNavigate(long direction, VARIANT start, VARIANT* end) override {
    return standard_->accNavigate(direction, start, end);
  }
  HRESULT STDMETHODCALLTYPE accHitTest(long left, long top, VARIANT* child) override {
    return standard_->accHitTest(left, top, child);
  }
  HRESULT STDMETHODCALLTYPE accDoDefaultAction(VARIANT child) override {
    return standard_->accDoDefaultAction(child);
  }
  HRESULT STDMETHODCALLTYPE put_accName(VARIANT child, BSTR name) override {
    // `name_` stays as it is, so get_accName for the control itself goes on answering the name
    // given at construction.
    return standard_->put_accName(child, name);
  }
  HRESULT STDMETHODCALLTYPE put_accValue(VARIANT child, BSTR value) override {
    return standard_->put_accValue(child, value);
  }

 private:
  // Private, so that the object can end only through Release, which also rules out making one on
  // the stack.
  ~TNamedAccessible() { standard_->Release(); }

  IAccessible* standard_;  // owned: one reference
  // A copy, not a pointer to the subclass's string: a client may still hold this object after the
  // control and that string are gone.
  std::wstring name_;
  // Starts at the creator's own reference, which AccessibleNameProc drops once it has made its
  // result.
  LONG references_ = 1;
};

// The control's name lives as long as the control, in its subclass's data.
LRESULT CALLBACK AccessibleNameProc(HWND control, UINT message, WPARAM wparam, LPARAM lparam,
                                    UINT_PTR subclass_id, DWORD_PTR data) {
  const auto* name = reinterpret_cast<const std::wstring*>(data);
  switch (message) {
    case WM_GETOBJECT:
      // Object ids are negative 32-bit numbers, and a 64-bit `lparam` may come with or without its
      // sign extended. Cut to a LONG, 0x00000000FFFFFFFC and 0xFFFFFFFFFFFFFFFC both give -4,
      // which is OBJID_CLIENT.
      if (static_cast<LONG>(lparam) == OBJID_CLIENT) {
        IAccessible* standard = nullptr;
        if (SUCCEEDED(::CreateStdAccessibleObject(control, OBJID_CLIENT, __uuidof(IAccessible),
                                                  reinterpret_cast<void**>(&standard)))) {
          // From here `named` owns `standard`, which is therefore not released in this function.
          auto* named = new TNamedAccessible(standard, *name);
          // Gives the client a reference of its own; a negative result (COM not initialized)
          // tells it to make the system's object itself.
          const LRESULT result = ::LresultFromObject(__uuidof(IAccessible), wparam, named);
          // If the client's reference was taken, the object lives on with it; if not, the count
          // goes from 1 to 0 and the object goes, releasing `standard` too.
          named->Release();
          // Returned without DefSubclassProc, whose answer would be the control's usual object.
          // When no standard object could be made, the message does go on there.
          return result;
        }
      }
      break;
    // The last message a window gets, so nothing asks for the name after it.
    case WM_NCDESTROY:
      ::RemoveWindowSubclass(control, AccessibleNameProc, subclass_id);
      delete name;
      break;
  }
  // WM_NCDESTROY passes through here as well, since the control's own procedure has its cleanup to
  // do; `name` is no longer used by then.
  return ::DefSubclassProc(control, message, wparam, lparam);
}

}  // namespace

// Call it on the thread that made the control, as window subclassing does not work across threads.
// Where the conversion gives no value, the name is empty.
void SetAccessibleName(HWND control, const std::string& name) {
  auto* data = new std::wstring(Utf8ToWide(name).value_or(std::wstring()));
  // On success the string belongs to the subclass, which deletes it at WM_NCDESTROY.
  if (!::SetWindowSubclass(control, AccessibleNameProc, 0, reinterpret_cast<DWORD_PTR>(data))) {
    // Without the subclass no message would ever free the string; the control keeps the name the
    // system gives it.
    delete data;
  }
}

}  // namespace kvt::win32
