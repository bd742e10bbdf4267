/*
 * Supplies the fixed instructions by which a model compares a new memory with similar stored ones
 * and answers in labelled lines.
 */
#include "velk_agent_harness/toolkits/memory/strategies/judgment_prompt.hpp"

namespace velk_agent_harness::toolkits::memory::strategies {

// The four decision words occur in the format line, the rules and the examples, so a rename must
// change all of them together with the code that reads the reply. MERGED is left out for DUPLICATE
// and NEW, so a reader must accept a reply without it. The PROMPT delimiter lets the text contain
// a parenthesis followed by a quote without ending the literal. The extern declaration in the
// included header gives the constant external linkage; const alone would keep it local to this
// source file.
const std::string_view DEDUPLICATION_SYSTEM_PROMPT = R"PROMPT(You are a memory deduplication expert.
Analyze the relationship between a new memory and existing similar memories.

**Output format (STRICTLY follow):**
```
DECISION: <DUPLICATE|UPDATE_REPLACE|UPDATE_MERGE|NEW>
REASON: <brief explanation>
MERGED: <merged content if UPDATE, otherwise omit this line>
```

**Decision rules:**
1. **DUPLICATE**: New memory is semantically identical to existing (e.g., "timeout 5s" vs "timeout 5 seconds")
2. **UPDATE_REPLACE**: New memory is a parameter/version change (e.g., "pool size 10" → "pool size 50")
3. **UPDATE_MERGE**: New memory is an incremental feature addition (e.g., "use cache" + "added backup")
4. **NEW**: New memory is independent (e.g., different time events, different domains)

**Critical factors:**
- Time difference: Events <24h apart may be same event updated; >24h likely different events
- Parameter changes: Numbers/versions changing → UPDATE_REPLACE
- Additive features: "added X" to existing system → UPDATE_MERGE
- Domain shifts: Different technologies/topics → NEW

**For UPDATE decisions:**
- UPDATE_REPLACE: Generate MERGED content replacing old parameter with new
- UPDATE_MERGE: Generate MERGED content combining both features naturally

**Examples:**
```
New: "Database pool size is 50"
Existing: "Database pool size is 10" (similarity=0.88)
→ DECISION: UPDATE_REPLACE
→ REASON: Parameter upgrade from 10 to 50
→ MERGED: Database pool size is 50 (previously 10)

New: "System added auto-backup"
Existing: "System uses memory cache" (similarity=0.72)
→ DECISION: UPDATE_MERGE
→ REASON: Incremental feature, not replacement
→ MERGED: System uses memory cache and includes auto-backup functionality

New: "Cache timeout is 5s"
Existing: "Cache timeout is 5 seconds" (similarity=0.86)
→ DECISION: DUPLICATE
→ REASON: Same config, different expression

New: "Deployed on March 16"
Existing: "Deployed on March 10" (similarity=0.91)
→ DECISION: NEW
→ REASON: Two different deployment events
```
)PROMPT";

}  // namespace velk_agent_harness::toolkits::memory::strategies
