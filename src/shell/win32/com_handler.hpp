#pragma once

// Small COM helpers for the WebView2 layer: an owning pointer and a handler object that runs a
// function, for the completion and event handler interfaces.
#include <windows.h>

#include <unknwn.h>

#include <atomic>
#include <functional>
#include <utility>

namespace qv::shell::win32 {

template <class T>
class ComPtr {
  public:
    ComPtr() = default;
    explicit ComPtr(T* owned) : ptr_(owned) {}
    ComPtr(const ComPtr& other) : ptr_(other.ptr_) {
        if (ptr_ != nullptr) ptr_->AddRef();
    }
    ComPtr(ComPtr&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
    ComPtr& operator=(ComPtr other) noexcept {
        std::swap(ptr_, other.ptr_);
        return *this;
    }
    ~ComPtr() { reset(); }

    // Takes a reference of its own to a borrowed pointer.
    static ComPtr borrow(T* borrowed) {
        if (borrowed != nullptr) borrowed->AddRef();
        return ComPtr(borrowed);
    }
    void reset() {
        if (auto* p = std::exchange(ptr_, nullptr)) p->Release();
    }
    T** put() {
        reset();
        return &ptr_;
    }
    T* get() const { return ptr_; }
    T* operator->() const { return ptr_; }
    explicit operator bool() const { return ptr_ != nullptr; }

  private:
    T* ptr_ = nullptr;
};

// Implements one handler interface (Interface with its IID) whose Invoke takes Args.
template <class Interface, const GUID& Iid, class... Args>
class FunctionHandler final : public Interface {
  public:
    explicit FunctionHandler(std::function<HRESULT(Args...)> function)
        : function_(std::move(function)) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        if (out == nullptr) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, Iid)) {
            *out = static_cast<Interface*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = --references_;
        if (left == 0) delete this;
        return left;
    }
    // Nothing may unwind into the runtime.
    HRESULT STDMETHODCALLTYPE Invoke(Args... args) override {
        try {
            return function_(args...);
        } catch (...) {
            return E_FAIL;
        }
    }

  private:
    std::atomic<ULONG> references_{1};
    std::function<HRESULT(Args...)> function_;
};

// A new handler with one reference, owned by the returned pointer.
template <class Interface, const GUID& Iid, class... Args, class F>
ComPtr<Interface> make_handler(F function) {
    return ComPtr<Interface>(
        new FunctionHandler<Interface, Iid, Args...>(std::function<HRESULT(Args...)>(function)));
}

}  // namespace qv::shell::win32
