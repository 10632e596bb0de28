/*
 * Joins the fields with single spaces inside braces, a group's form embedding its check's; an
 * empty string keeps its separators, so adjacent spaces show where it stands.
 */
#include "config/group.h"

namespace config {

base::Rendered render(const Check& check) {
    return {"{" + check.Type + " " + check.Host + " " + std::to_string(check.Port) + " " + check.Uri + " " +
            check.Method + " " + std::to_string(check.Timeout) + " " + std::to_string(check.Interval) + "}"};
}

base::Rendered render(const Group& group) {
    return {"{" + group.Name + " " + base::LogOperand(group.Tables).text() + " " +
            base::LogOperand(group.Hosts).text() + " " + render(group.Check).text + "}"};
}

}  // namespace config
