"use strict";
// Lists the packages as text; the real page replaces this.
(async () => {
  const answer = await fetch("/api/widgets", { credentials: "same-origin" });
  const doc = await answer.json();
  const list = document.getElementById("packages");
  for (const p of doc.packages) {
    const line = document.createElement("p");
    line.textContent = p.path + ": " + p.title;
    list.append(line);
  }
})();
