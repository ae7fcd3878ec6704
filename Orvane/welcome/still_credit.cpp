/*
 * Reads the still's credit line once, at construction, and keeps it.
 */
#include "Orvane/welcome/still_credit.h"

namespace orvane {

StillCredit::StillCredit(Still still, const StillLibrary& library, QObject* parent)
    : QObject(parent), line_(library.credit(still)) {}

}  // namespace orvane
