/*
 * Lets tests write a Jinja array value as one braced list.
 */
#pragma once

#include <initializer_list>

#include "Jinja/Value.h"

namespace JinjaTesting {

inline Jinja::Value arr(std::initializer_list<Jinja::Value> items) {
    return Jinja::Value(Jinja::Array(items));
}

} // namespace JinjaTesting
