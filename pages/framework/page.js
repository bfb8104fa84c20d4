// What every page does with the calls the program makes: it shows them.
var page = (function () {
  function describe(value) {
    if (value === undefined)
      return "";
    try {
      return typeof value === "string" ? value : JSON.stringify(value);
    } catch (e) {
      return String(value);
    }
  }

  // Adds one line "name(arguments)" to the page's list of calls.
  function show(name, args) {
    var list = document.getElementById("calls");
    if (!list)
      return;
    var parts = [];
    for (var i = 0; i < args.length; ++i)
      parts.push(describe(args[i]));
    var item = document.createElement("li");
    item.textContent = name + "(" + parts.join(", ") + ")";
    list.appendChild(item);
  }

  // A function the program calls, recorded under its name.
  function recorder(name) {
    return function () {
      show(name, arguments);
      return true;
    };
  }

  // Asks "http://client" for JSON and hands the answer (or null) to done.
  function getJson(path, done) {
    var request = new XMLHttpRequest();
    request.open("GET", path, true);
    request.onreadystatechange = function () {
      if (request.readyState !== 4)
        return;
      var answer = null;
      if (request.status === 200) {
        try {
          answer = JSON.parse(request.responseText);
        } catch (e) {
          answer = null;
        }
      }
      done(answer, request.status);
    };
    request.send(null);
  }

  return { show: show, recorder: recorder, getJson: getJson };
})();

// The edit menu: the window offers its own menu through its native when it has one.
function handleBeforeMenu(type, x, y, editFlags) {
  page.show("handleBeforeMenu", arguments);
  if (typeof showContextMenu === "function")
    showContextMenu(type, x, y, editFlags);
  return true;
}
