// Owned texts in the list form mail_c takes (recipients, attachment paths).
#pragma once
#include "storage_utilities/mail.h"

using text_list_s = mail_text_list_s;
