/*
 * JSON conversion for Envelope and Info, each reading and writing the fields listed by its
 * JsonFields declaration.
 */
#include "instance/types.hpp"

namespace vyn::instance {

void to_json(base::Json& j, const Envelope& e) { base::WriteFields(j, e); }
void from_json(const base::Json& j, Envelope& e) { base::ReadFields(j, e); }
void to_json(base::Json& j, const Info& i) { base::WriteFields(j, i); }
void from_json(const base::Json& j, Info& i) { base::ReadFields(j, i); }

}  // namespace vyn::instance
