// Docstrings in the package's field-list layout, put together from their parts so that a
// module documents a kernel and the operator built on it from one table, and a parameter
// they share is written once:
//
//   <summary>
//
//   :param <params[0]>
//   :param <params[1]>
//   :return: <returns><tail>
//
// `returns` empty leaves the :return: line out (the text then ends with the last
// parameter); `tail` follows as it stands (a trailing newline, a note, an example).  A
// summary alone (no parameters, no return, no tail) is the whole text.
//
// named(table, name, &Entry::member) finds a module's table entry by the name it is
// defined under (std::logic_error for a name the table lacks: a slip in the module body).
#pragma once

#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tavrik {

struct Docstring {
    std::string_view summary;
    std::vector<std::string_view> params;  // "name: text", without ":param "
    std::string_view returns = {};
    std::string_view tail = {};

    // The name of parameter i, what its text has before ':' ("Y: ..." names Y).
    std::string_view param_name(std::size_t i) const {
        return params[i].substr(0, params[i].find(':'));
    }

    std::string text() const {
        std::string out(summary);
        if (params.empty() && returns.empty() && tail.empty()) return out;
        out += "\n\n";
        for (std::size_t i = 0; i < params.size(); ++i) {
            if (i > 0) out += '\n';
            out += ":param ";
            out += params[i];
        }
        if (!returns.empty()) {
            if (!params.empty()) out += '\n';
            out += ":return: ";
            out += returns;
        }
        out += tail;
        return out;
    }
};

template <class Entry, std::size_t N, class Key>
const Entry& named(const Entry (&table)[N], std::string_view name, Key Entry::* key) {
    for (const Entry& e : table) {
        if (name == e.*key) return e;
    }
    throw std::logic_error("no table entry named " + std::string(name));
}

}  // namespace tavrik
