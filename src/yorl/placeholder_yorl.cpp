// Keeps the library non-empty until its first unit lands.
namespace ravo::detail { [[maybe_unused]] static int kEmpty_yorl = 0; }
