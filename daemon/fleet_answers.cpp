/*
 * Answering, undoing and dispatching a question all throw UserError with kNotBuiltYet and leave
 * the fleet's state as it was.
 */
#include "daemon/fleet.h"

#include "KelvoCore/errors.h"

namespace kelvo {

Reply Fleet::answer(const Answer&) { throw UserError(std::string(kNotBuiltYet)); }

Reply Fleet::undo(const QuestionID&) { throw UserError(std::string(kNotBuiltYet)); }

void Fleet::dispatch(const QuestionID&) { throw UserError(std::string(kNotBuiltYet)); }

}  // namespace kelvo
