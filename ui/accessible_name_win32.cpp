/*
 * Gives a control a name of the program's choosing for screen readers and other accessibility
 * clients. Name subclasses the control and hands NamedProc a heap copy of the name. When a client
 * asks for the control's client object with WM_GETOBJECT, NamedProc wraps the system's standard
 * object in a CNamedObject, which answers for the name itself and forwards nearly everything else.
 * The heap copy lives until WM_NCDESTROY, while each wrapper has its own copy and lives as long as
 * its references.
 */
#include "accessible_name_win32.h"

#include <commctrl.h>
#include <oleacc.h>

#include <utility>

namespace {

// The system identifies a subclass by procedure and id together, so setting and removing it must
// use the same pair.
constexpr UINT_PTR SUBCLASS_ID = 0x5156;  // this file's subclass of a control

// IAccessible's id, spelt out: with mingw-w64, IID_IAccessible links to oleacc's import thunk
// (code bytes, not the GUID), and every request for it fails with E_NOINTERFACE.
constexpr GUID ACCESSIBLE_IID = {
    0x618736e0, 0x3c3d, 0x11cf, {0x81, 0x0c, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};

// COM interfaces have no virtual destructor: an object is destroyed by its own Release, never
// through the interface.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

// The system's standard object for a control, with its name (and a static's value) replaced.
class CNamedObject final : public IAccessible {
public:
    // Takes over the caller's reference to inner: there is no AddRef here, and the destructor
    // releases it. The name is held by value because a client may keep the object after NamedProc
    // has deleted the control's string.
    CNamedObject(IAccessible* inner, std::wstring name, bool bTextIsValue, HWND hWnd)
        : m_inner(inner), m_name(std::move(name)), m_bTextIsValue(bTextIsValue), m_hWnd(hWnd) {}
    ~CNamedObject() { m_inner->Release(); }
    CNamedObject(const CNamedObject&) = delete;
    CNamedObject& operator=(const CNamedObject&) = delete;

    // IUnknown.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        // Other interfaces are refused rather than asked of m_inner: a pointer from there would
        // lead back to the standard object, with the standard name, and break COM's rule that an
        // object has one identity.
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IDispatch) ||
            IsEqualIID(riid, ACCESSIBLE_IID)) {
            *ppv = static_cast<IAccessible*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return InterlockedIncrement(&m_nRefs); }
    ULONG STDMETHODCALLTYPE Release() override {
        // The count is kept in a local because m_nRefs is gone once the object has deleted itself.
        const LONG n = InterlockedDecrement(&m_nRefs);
        if (n == 0) delete this;
        return static_cast<ULONG>(n);
    }

    // IDispatch: the standard object's.
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* p) override {
        return m_inner->GetTypeInfoCount(p);
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT i, LCID l, ITypeInfo** p) override {
        return m_inner->GetTypeInfo(i, l, p);
    }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID r, LPOLESTR* n, UINT c, LCID l,
                                            DISPID* d) override {
        return m_inner->GetIDsOfNames(r, n, c, l, d);
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID d, REFIID r, LCID l, WORD f, DISPPARAMS* p, VARIANT* v,
                                     EXCEPINFO* e, UINT* a) override {
        return m_inner->Invoke(d, r, l, f, p, v, e, a);
    }

    // IAccessible: the name (and a static's value) here, the rest the standard object's.
    HRESULT STDMETHODCALLTYPE get_accName(VARIANT child, BSTR* name) override {
        if (name == nullptr) return E_POINTER;
        // Only the control itself is renamed; a request about a child element goes to the standard
        // object. The client owns the returned string and frees it.
        if (child.vt != VT_I4 || child.lVal != CHILDID_SELF)
            return m_inner->get_accName(child, name);
        *name = SysAllocString(m_name.c_str());
        return *name != nullptr ? S_OK : E_OUTOFMEMORY;
    }
    HRESULT STDMETHODCALLTYPE get_accValue(VARIANT child, BSTR* value) override {
        // The standard object gives a static's text as its name. Since the name is replaced, the
        // text would be lost to clients if it were not offered as the value. Other controls keep
        // their standard value.
        if (!m_bTextIsValue || value == nullptr || child.vt != VT_I4 || child.lVal != CHILDID_SELF)
            return m_inner->get_accValue(child, value);
        // Read at each request, so the value follows later changes of the text. The buffer has
        // room for the terminator, and the returned count then cuts it off: "Ready" needs 6
        // characters and is resized to 5.
        std::wstring text(static_cast<size_t>(GetWindowTextLengthW(m_hWnd)) + 1, L'\0');
        text.resize(static_cast<size_t>(
            GetWindowTextW(m_hWnd, text.data(), static_cast<int>(text.size()))));
        *value = SysAllocString(text.c_str());
        return *value != nullptr ? S_OK : E_OUTOFMEMORY;
    }
    HRESULT STDMETHODCALLTYPE get_accParent(IDispatch** p) override {
        return m_inner->get_accParent(p);
    }
    HRESULT STDMETHODCALLTYPE get_accChildCount(long* p) override {
        return m_inner->get_accChildCount(p);
    }
    HRESULT STDMETHODCALLTYPE get_accChild(VARIANT c, IDispatch** p) override {
        return m_inner->get_accChild(c, p);
    }
    HRESULT STDMETHODCALLTYPE get_accDescription(VARIANT c, BSTR* p) override {
        return m_inner->get_accDescription(c, p);
    }
    // A static keeps its standard role although it now reports a value as well.
    HRESULT STDMETHODCALLTYPE get_accRole(VARIANT c, VARIANT* p) override {
        return m_inner->get_accRole(c, p);
    }
    HRESULT STDMETHODCALLTYPE get_accState(VARIANT c, VARIANT* p) override {
        return m_inner->get_accState(c, p);
    }
    HRESULT STDMETHODCALLTYPE get_accHelp(VARIANT c, BSTR* p) override {
        return m_inner->get_accHelp(c, p);
    }
    HRESULT STDMETHODCALLTYPE get_accHelpTopic(BSTR* f, VARIANT c, long* t) override {
        return m_inner->get_accHelpTopic(f, c, t);
    }
    HRESULT STDMETHODCALLTYPE get_accKeyboardShortcut(VARIANT c, BSTR* p) override {
        return m_inner->get_accKeyboardShortcut(c, p);
    }
    HRESULT STDMETHODCALLTYPE get_accFocus(VARIANT* p) override { return m_inner->get_accFocus(p); }
    HRESULT STDMETHODCALLTYPE get_accSelection(VARIANT* p) override {
        return m_inner->get_accSelection(p);
    }
    HRESULT STDMETHODCALLTYPE get_accDefaultAction(VARIANT c, BSTR* p) override {
        return m_inner->get_accDefaultAction(c, p);
    }
    HRESULT STDMETHODCALLTYPE accSelect(long f, VARIANT c) override {
        return m_inner->accSelect(f, c);
    }
    HRESULT STDMETHODCALLTYPE accLocation(long* x, long* y, long* w, long* h, VARIANT c) override {
        return m_inner->accLocation(x, y, w, h, c);
    }
    HRESULT STDMETHODCALLTYPE accNavigate(long d, VARIANT s, VARIANT* e) override {
        return m_inner->accNavigate(d, s, e);
    }
    HRESULT STDMETHODCALLTYPE accHitTest(long x, long y, VARIANT* p) override {
        return m_inner->accHitTest(x, y, p);
    }
    HRESULT STDMETHODCALLTYPE accDoDefaultAction(VARIANT c) override {
        return m_inner->accDoDefaultAction(c);
    }
    // Goes to the standard object and leaves m_name alone, so get_accName for the control itself
    // goes on giving the name set at construction.
    HRESULT STDMETHODCALLTYPE put_accName(VARIANT c, BSTR n) override {
        return m_inner->put_accName(c, n);
    }
    HRESULT STDMETHODCALLTYPE put_accValue(VARIANT c, BSTR v) override {
        return m_inner->put_accValue(c, v);
    }

private:
    // Starts at 1 for the creator, whose reference NamedProc gives up after handing the object
    // out.
    LONG m_nRefs = 1;
    IAccessible* m_inner;
    std::wstring m_name;
    bool m_bTextIsValue;
    HWND m_hWnd;
};

#pragma GCC diagnostic pop

// Runs on the control's own thread for every message sent to it; data is the string that Name
// allocated. What it does not answer itself must reach DefSubclassProc, or the control stops
// working.
LRESULT CALLBACK NamedProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR,
                           DWORD_PTR data) {
    const auto* name = reinterpret_cast<const std::wstring*>(data);
    // Compared as 32 bits because OBJID_CLIENT is negative and the upper half of a 64-bit lParam
    // need not be its sign extension.
    if (message == WM_GETOBJECT && static_cast<LONG>(lParam) == OBJID_CLIENT) {
        IAccessible* standard = nullptr;
        // If this fails, the message falls through to DefSubclassProc and the client gets the
        // control's default answer.
        if (SUCCEEDED(CreateStdAccessibleObject(hWnd, OBJID_CLIENT, ACCESSIBLE_IID,
                                                reinterpret_cast<void**>(&standard)))) {
            wchar_t cls[32] = {};
            GetClassNameW(hWnd, cls, 32);
            // Window class names ignore case, hence the comparison without case. The wrapper now
            // owns standard.
            auto* named = new CNamedObject(standard, *name, lstrcmpiW(cls, L"Static") == 0, hWnd);
            // LresultFromObject takes the references it needs, so the creator's is released
            // straight after. Had it failed, that Release would destroy the wrapper and, with it,
            // the standard object.
            const LRESULT result = LresultFromObject(ACCESSIBLE_IID, wParam, named);
            named->Release();
            return result;
        }
    }
    if (message == WM_NCDESTROY) {
        // A subclass must be removed before its window is gone, and this is the last message the
        // window gets. Removal comes before the delete so that no later call can receive the dead
        // pointer; DefSubclassProc below does not use the name.
        RemoveWindowSubclass(hWnd, NamedProc, SUBCLASS_ID);
        delete name;
    }
    return DefSubclassProc(hWnd, message, wParam, lParam);
}

}  // namespace

// Call it on the thread that created the control, since SetWindowSubclass does not work across
// threads. False means that the control keeps its standard name.
bool CAccessibleName::Name(HWND hCtrl, const std::wstring& name) {
    if (hCtrl == nullptr) return false;
    auto* kept = new std::wstring(name);
    if (SetWindowSubclass(hCtrl, NamedProc, SUBCLASS_ID, reinterpret_cast<DWORD_PTR>(kept)))
        return true;
    // Without a subclass no WM_NCDESTROY will reach NamedProc to delete the copy, so it is deleted
    // here.
    delete kept;
    return false;
}
