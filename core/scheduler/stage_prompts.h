#pragma once

// The fixed prompts of the scheduler's single-session stages (review fix, coverage judge and
// coverage fix). They are agent contracts: a changed byte changes what the agents are told.
// Templates are {fmt} format strings with explicit argument indexes only, because the same
// argument appears more than once.

#include <cstddef>
#include <string_view>

namespace kivo_core::scheduler::prompts {

// Where a session may break code to see a test turn red, and how it must undo that: shared by
// every prompt that lets an agent check a test by a temporary edit.
inline constexpr std::string_view kProbeEditGuard =
    "Проверочная правка (сломать код и убедиться, что "
    "тест краснеет) и её откат живут ТОЛЬКО внутри "
    "выданного чекаута. Откатывай git-средствами этого "
    "же чекаута: `git checkout -- <файл>` (или `git restore <файл>`) "
    "вернёт файл к последнему коммиту — внешняя копия "
    "для этого не нужна. Если временная копия всё же "
    "нужна, положи её внутри корня сессии рядом с "
    "файлом и не коммить (стейджи только файлы по "
    "существу задачи, без `git add -A`). Запрещено: писать "
    "вне корня сессии (`/tmp`, `/var`, домашний каталог, "
    "любой абсолютный путь вне чекаута), вызывать `rm` в "
    "любом виде и делать `git reset` с жёстким сбросом. Это "
    "обязательные эскалации гейта (деструктив / вне "
    "чекаута): в автономном прогоне отвечать на них "
    "некому, гейт отвечает Deny и обрывает составную "
    "команду на середине — откат не доигрывает, а "
    "грязное дерево отменяет proof всей задачи. Закончив "
    "проверку, убедись, что `git status` в чекауте чист.";
inline constexpr std::size_t kProbeEditGuardBytes = 1540;
static_assert(kProbeEditGuard.size() == kProbeEditGuardBytes);

// The review fix session's instruction: (issue, probe-edit guard). The findings follow it
// after kFindingsSeparator.
inline constexpr std::string_view kReviewFix =
    "Ревью-фикс для {0}. Ниже — находки независимого "
    "code-review по закоммиченному диффу этой ветки. По "
    "каждой находке: валидная — почини и закоммить "
    "(conventional commit, ref {0}; строго в скоупе находки, чужое "
    "не трогай); невалидная — отклони одним абзацем "
    "аргументации. Если проверяешь находку правкой "
    "кода (сломать код — тест обязан покраснеть): {1} В "
    "конце дай сводку: что починено (коммиты), что "
    "отклонено и почему. Вопросов оператору не "
    "задавай — решай сам.";

// Between a fix instruction and the findings it is about.
inline constexpr std::string_view kFindingsSeparator = "\n\n---\n";

// The coverage judge's three lines: (issue, probe-edit guard, report schema version).
inline constexpr std::string_view kCoverageJudgeTask =
    "Ты coverage-судья автономного лупа kivo для задачи {0}. В "
    "этом чекауте сам сделай `git diff main...HEAD` (фолбэк "
    "`origin/main`), прочитай acceptance criteria задачи {0} в Linear "
    "(через Linear MCP, read-only — ничего не меняй и не "
    "комментируй) и изучи тесты диффа. Суди ПОКРЫТИЕ: "
    "каждый сценарий AC (happy paths И corner cases) покрыт "
    "интеграционным тестом? Рубрика fake-test-detection — "
    "такие тесты покрытием НЕ считаются, вноси в findings: "
    "(1) always-green тесты без содержательных ассертов; (2) "
    "ассерты на моках вместо реального пути кода; (3) "
    "hardcoded значения, подогнанные под тест; (4) "
    "ослабленные или удалённые ассерты в тест-диффе. "
    "Если проверяешь фейк-тест правкой кода (сломать "
    "код — тест обязан покраснеть): {1} Выдать PASS ты НЕ "
    "можешь: только status \"covered\" (передать "
    "детерминированному прогону) или \"gaps\" (вернуть на "
    "дописывание тестов, findings — конкретные дыры: "
    "какой сценарий AC не покрыт и чем это доказать). В "
    "nominated_tests перечисли ТОЧНЫЕ имена тестов, "
    "доказывающих ключевые сценарии задачи (их "
    "прогонят отдельно) — СТРОГО в формате аргумента "
    "single_test-раннера из `.kivo/verify.toml` этой репы (cargo — "
    "`mod::test_name`, pytest/unittest — `pkg.Case.test_name`): только само имя, "
    "без пробелов, флагов и опций, иначе номинация "
    "будет отфильтрована. Вопросов оператору не "
    "задавай — решай сам. Финальное сообщение — РОВНО "
    "один JSON без markdown-обёртки и текста вокруг:";
inline constexpr std::string_view kCoverageJudgeExample =
    "{{\"schema_version\":\"{2}\",\"issue\":\"{0}\",\"status\":\"covered\",\"findings\":[],"
    "\"nominated_tests\":[\"имя_теста\"]}}";
inline constexpr std::string_view kCoverageJudgeStatusLine =
    "status: \"covered\" — покрытие полное; \"gaps\" — findings перечисляют дыры.";

// The coverage fix session's instruction: (issue). The gap text follows it after
// kFindingsSeparator.
inline constexpr std::string_view kCoverageFix =
    "Фикс покрытия для {0}. Ниже — findings независимого "
    "coverage-судьи: какие сценарии acceptance criteria не покрыты "
    "интеграционными тестами или покрыты фиктивно. "
    "Допиши НАСТОЯЩИЕ интеграционные тесты по каждой "
    "находке (реальный путь кода, содержательные "
    "ассерты — не always-green, не моки вместо пути), почини "
    "фиктивные. Имплементацию меняй только если тест "
    "вскрыл реальный дефект. Коммить (conventional commit, ref {0}). "
    "Вопросов оператору не задавай — решай сам.";

// The repair creator's instruction: (source issue, source title, title prefix, repair key,
// project sentence). It ends with the literal receipt line the creator must answer with.
inline constexpr std::string_view kRepairCreate =
    "Создай или восстанови ровно одну repair-задачу для Released-задачи {0} \"{1}\". Это часть "
    "уже подтверждённого LOOP-прогона. Используй $linear-plan / канонический Linear workflow "
    "внутри этой agent-сессии; native kivo не пишет в Linear.\n\nИдемпотентность: сначала найди "
    "существующую задачу с заголовком, начинающимся с \"{2}\", и marker `<!-- {3} -->` в "
    "description; если она есть — переиспользуй, не создавай дубль. Иначе создай kind:bug с "
    "заголовком \"{2} {1}\", marker в description и явной связью relatedTo={0}; также поставь "
    "blockedBy={0}, чтобы исходная Released-задача структурно вела к repair. {4}\n\nЕсли Linear "
    "mutation, логин или право записи недоступны, НЕ завершайся ошибкой и не проси секрет. "
    "Вызови AskUserQuestion строго как human blocker: один вопрос, header `Нужен человек`, "
    "question человеческим языком говорит действие оператора, единственная option `Продолжить`, "
    "description объясняет проверку. После продолжения сначала проверь действие и повтори "
    "канонический workflow.\n\nПосле успешного create/find ответь последней строкой только JSON "
    "без markdown: {{\"repair_issue\":\"TOVRA-NNN\"}}";
// (project name)
inline constexpr std::string_view kRepairSameProject =
    "Repair обязана войти в тот же Linear Project: {}.";
inline constexpr std::string_view kRepairNoProject =
    "У исходной задачи нет Project: создай repair без Project; LOOP включит её в локальный план.";

}  // namespace kivo_core::scheduler::prompts
