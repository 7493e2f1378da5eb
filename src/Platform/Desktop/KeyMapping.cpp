/*
 * Translates between stored Apple virtual key codes and X keysyms, and turns Carbon modifier masks
 * into the desktop layer's modifier bits. Both key lookups scan the same constant table, so one
 * entry serves both directions and they cannot drift apart. Nothing here keeps state, and the
 * modifier conversion does not use the table.
 */
#include "Platform/Desktop/KeyMapping.h"

#include <array>
#include <utility>

namespace Platform::Desktop {

namespace {
// macOS virtual key code -> X keysym (values from the X protocol's keysym list).
constexpr std::array<std::pair<std::uint32_t, std::uint32_t>, 67> kKeyTable{{
    {0, 'a'},      {1, 's'},      {2, 'd'},      {3, 'f'},      {4, 'h'},      {5, 'g'},      {6, 'z'},
    {7, 'x'},      {8, 'c'},      {9, 'v'},      {11, 'b'},     {12, 'q'},     {13, 'w'},     {14, 'e'},
    {15, 'r'},     {16, 'y'},     {17, 't'},     {18, '1'},     {19, '2'},     {20, '3'},     {21, '4'},
    {22, '6'},     {23, '5'},     {24, '='},     {25, '9'},     {26, '7'},     {27, '-'},     {28, '8'},
    {29, '0'},     {30, ']'},     {31, 'o'},     {32, 'u'},     {33, '['},     {34, 'i'},     {35, 'p'},
    {36, 0xff0d},  {37, 'l'},     {38, 'j'},     {39, '\''},    {40, 'k'},     {41, ';'},     {42, '\\'},
    {43, ','},     {44, '/'},     {45, 'n'},     {46, 'm'},     {47, '.'},     {48, 0xff09},  {49, ' '},
    {50, '`'},     {51, 0xff08},  {53, 0xff1b},  {96, 0xffc2},  {97, 0xffc3},  {98, 0xffc4},  {99, 0xffc0},
    {100, 0xffc5}, {101, 0xffc6}, {109, 0xffc7}, {111, 0xffc9}, {118, 0xffc1}, {120, 0xffbf}, {122, 0xffbe},
    {123, 0xff51}, {124, 0xff53}, {125, 0xff54}, {126, 0xff52},
}};
// F1 0xffbe, F2 0xffbf, F3 0xffc0, F4 0xffc1, F5 0xffc2 ... F10 0xffc7, F12 0xffc9.
} // namespace

// Absence needs an empty optional, since 0 is itself a valid code: it gives 'a'.
std::optional<std::uint32_t> keysymForMacKeyCode(std::uint32_t macKeyCode) {
    for (const auto& [code, keysym] : kKeyTable)
        if (code == macKeyCode) return keysym;
    return std::nullopt;
}

// The first match wins, so keysyms must stay unique in the table. Letters are listed in lower case
// only: 'a' gives 0, 'A' gives none.
std::optional<std::uint32_t> macKeyCodeForKeysym(std::uint32_t keysym) {
    for (const auto& [code, sym] : kKeyTable)
        if (sym == keysym) return code;
    return std::nullopt;
}

// Bits not tested here are dropped. 0x900 holds 0x100 and 0x800, so it becomes modifierSuper |
// modifierAlt, 8 | 4 = 12.
std::uint32_t modifierKeysForCarbonModifiers(std::uint32_t carbonModifiers) {
    std::uint32_t result = 0;
    if (carbonModifiers & 0x100) result |= modifierSuper;
    if (carbonModifiers & 0x200) result |= modifierShift;
    if (carbonModifiers & 0x800) result |= modifierAlt;
    if (carbonModifiers & 0x1000) result |= modifierControl;
    return result;
}

} // namespace Platform::Desktop
