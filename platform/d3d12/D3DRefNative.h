#pragma once

// D3DRef in the Linux build: a counted reference to a COM object, with the members of the Windows build's
// Microsoft::WRL::ComPtr that the devices use. Not included directly: D3D12Api.h chooses it.

#include <cstddef>
#include <type_traits>
#include <utility>

template <typename T>
class D3DRef {
public:
    D3DRef() = default;
    D3DRef(std::nullptr_t) {}
    D3DRef(T* object) : m_object(object) { addRef(); }
    D3DRef(const D3DRef& other) : m_object(other.m_object) { addRef(); }
    D3DRef(D3DRef&& other) noexcept : m_object(std::exchange(other.m_object, nullptr)) {}
    template <typename U, typename = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    D3DRef(const D3DRef<U>& other) : m_object(other.Get()) {
        addRef();
    }
    ~D3DRef() { release(); }

    D3DRef& operator=(D3DRef other) noexcept {
        std::swap(m_object, other.m_object);
        return *this;
    }
    D3DRef& operator=(std::nullptr_t) {
        Reset();
        return *this;
    }

    T* Get() const { return m_object; }
    T* operator->() const { return m_object; }
    explicit operator bool() const { return m_object != nullptr; }
    T* const* GetAddressOf() const { return &m_object; }
    T** GetAddressOf() { return &m_object; }
    T** ReleaseAndGetAddressOf() {
        Reset();
        return &m_object;
    }
    void Reset() { release(); }
    // Takes the caller's reference without counting it; Detach hands it back.
    void Attach(T* object) {
        release();
        m_object = object;
    }
    T* Detach() { return std::exchange(m_object, nullptr); }

    friend bool operator==(const D3DRef& a, std::nullptr_t) { return a.m_object == nullptr; }
    friend bool operator==(const D3DRef& a, const D3DRef& b) { return a.m_object == b.m_object; }

private:
    void addRef() {
        if (m_object) m_object->AddRef();
    }
    void release() {
        if (T* object = std::exchange(m_object, nullptr)) object->Release();
    }

    T* m_object = nullptr;
};
