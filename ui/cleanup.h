#pragma once
// placeholder: replaced by its declarations
