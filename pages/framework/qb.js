// The "qb" extension: the program's natives, and helpers the pages share.
var qb;
if (!qb)
  qb = {};

(function () {
  qb.invokeOnSendWindow = function (script) {
    native function qb_invokeOnSendWindow();
    return qb_invokeOnSendWindow(script);
  };
  qb.createUser = function (account) {
    native function qb_createUser();
    return qb_createUser(typeof account === "string" ? account : JSON.stringify(account));
  };
  qb.openServerURL = function (path) {
    native function qb_openServerURL();
    return qb_openServerURL(path);
  };
  qb.openServerURLAuthenticated = function (path) {
    native function qb_openServerURLAuthenticated();
    return qb_openServerURLAuthenticated(path);
  };
  qb.openMyPhotos = function () {
    native function qb_openMyPhotos();
    return qb_openMyPhotos();
  };
  qb.playSound = function (name) {
    native function qb_playSound();
    return qb_playSound(name);
  };
  // A popup fits its window to its content.
  qb.AutoSizeWindow = function () {
    var body = document.body;
    if (!body)
      return;
    var width = body.scrollWidth + (window.outerWidth - window.innerWidth);
    var height = body.scrollHeight + (window.outerHeight - window.innerHeight);
    window.resizeTo(width, height);
  };
})();
