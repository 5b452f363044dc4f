#pragma once

// Diagnostic logging of the configuration documents some engine operations take, selected by class
// name through SONVEK_LOG_ARGS_CLASSES ("[Group][Bridge]", or "[*]" alone for every class).
bool shouldLogArgumentsForClass(const char* className);

// Writes "func[..], cls[..], cfg[..]" under "LogArg" when the class is selected. The engine reaches
// it through its host hooks (its logArguments).
void apiLogArguments(const char* funcName, const char* className, const char* configString);
