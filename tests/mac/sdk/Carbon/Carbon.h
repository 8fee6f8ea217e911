// Stands in for the SDK header; its names are declared in apple_decls.h (force-included).
#pragma once
